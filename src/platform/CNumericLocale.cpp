/*
 * Switches the calling thread's locale for the object's lifetime; if newlocale fails, the thread's
 * locale stays untouched.
 */
#include "platform/CNumericLocale.h"

namespace pellum {

CNumericLocale::CNumericLocale()
    : c_(newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(nullptr))) {
  if (c_ != static_cast<locale_t>(nullptr)) old_ = uselocale(c_);
}

CNumericLocale::~CNumericLocale() {
  if (c_ == static_cast<locale_t>(nullptr)) return;
  // The old locale goes back first, since a locale in use must not be freed.
  uselocale(old_);
  freelocale(c_);
}

}  // namespace pellum
