#pragma once

#include <locale.h>

namespace pellum {

// Runs the enclosed code with LC_NUMERIC "C" on this thread, whatever the process's locale:
// numbers are read and written the same way everywhere (libplist reads reals with atof).
class CNumericLocale {
 public:
  CNumericLocale();
  ~CNumericLocale();
  CNumericLocale(const CNumericLocale&) = delete;
  CNumericLocale& operator=(const CNumericLocale&) = delete;

 private:
  locale_t c_;
  locale_t old_ = LC_GLOBAL_LOCALE;
};

}  // namespace pellum
