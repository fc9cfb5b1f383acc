#include "platform/linux/AtSpiAccessibility.h"

#include <cmath>

#include "platform/linux/AtSpiAccessibility_Internals.h"
#include "platform/linux/AtSpiRoles.h"

namespace pellum::lnx {

namespace {

gboolean countTurn(GSource* source, gint* timeout) {
  ++reinterpret_cast<TurnSource*>(source)->turns;
  *timeout = -1;
  return FALSE;
}

GSourceFuncs kTurnFuncs = {countTurn, nullptr, nullptr, nullptr, nullptr, nullptr};

// A handle: the object, where its application's coordinates lie on the screen (the origin of
// its window widget, for a toolkit that reports extents relative to the window, and the scale of
// one that runs scaled), and the picture that the hit test which found it made.
// aboveText: it was read as the parent of a text element, or of a box that holds one.
struct AtSpiElement final : AccessibilityElement {
  AtSpiElement(Ref r, Placement at, std::shared_ptr<Picture> p, bool overText = false)
      : ref(std::move(r)), placement(at), picture(std::move(p)), aboveText(overText) {}
  Ref ref;
  Placement placement;
  std::shared_ptr<Picture> picture;
  bool aboveText;
};

const AtSpiElement* elementOf(const AccessibilityHandle& handle) {
  return dynamic_cast<const AtSpiElement*>(handle.get());
}

}  // namespace

AtSpiInternals::Internals(RunLoopDriver& c, const Ewmh* w, std::string address)
    : clock(c), windows(w), sessionAddress(std::move(address)), link(new Link{this}) {
  turnSource = reinterpret_cast<TurnSource*>(g_source_new(&kTurnFuncs, sizeof(TurnSource)));
  turnSource->turns = 0;
  g_source_attach(&turnSource->base, nullptr);
  privateContext = g_main_context_new();
  cancellable = g_cancellable_new();
}

AtSpiInternals::~Internals() {
  // Replies not yet given are dropped with their callers' state.
  jobs.destroyAll();
  link->owner = nullptr;
  g_cancellable_cancel(cancellable);
  dropBus(false);
  dropSession();
  for (guint idle : idles) g_source_remove(idle);
  g_source_destroy(&turnSource->base);
  g_source_unref(&turnSource->base);
  g_main_context_unref(privateContext);
  g_object_unref(cancellable);
  Link::release(link);
}

AtSpiInternals::Ask AtSpiInternals::syncAsk(std::shared_ptr<Picture> picture) {
  if (picture == nullptr || (!picture->pinned && picture->turn != turn())) {
    if (picture == nullptr) picture = std::make_shared<Picture>();
    picture->facts.clear();
    picture->turn = turn();
  }
  return Ask{clock.now() + kQueryBudget, true, std::move(picture)};
}

AtSpiInternals::Ask AtSpiInternals::asyncAsk() {
  auto picture = std::make_shared<Picture>();
  picture->turn = turn();
  return Ask{clock.now() + kHitTestBudget, false, std::move(picture)};
}

// Runs fn on the main loop: directly when this is it, else at its next turn. A coroutine of
// the main loop is never resumed from a synchronous read, whose context is its own.
void AtSpiInternals::onMainLoop(std::function<void()> fn) {
  if (g_main_context_get_thread_default() == nullptr ||
      g_main_context_get_thread_default() == g_main_context_default()) {
    fn();
    return;
  }
  struct Call {
    Internals* owner;
    std::function<void()> fn;
    guint id = 0;
  };
  auto* call = new Call{this, std::move(fn)};
  GSource* source = g_idle_source_new();
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        auto* c = static_cast<Call*>(data);
        std::erase(c->owner->idles, c->id);
        c->fn();
        return G_SOURCE_REMOVE;
      },
      call, [](gpointer data) { delete static_cast<Call*>(data); });
  call->id = g_source_attach(source, g_main_context_default());
  g_source_unref(source);
  idles.push_back(call->id);
}

Job AtSpiInternals::answer(JobSet&, NSPoint point, ElementReply reply) {
  Ask a = asyncAsk();
  Hit hit = co_await hitTest(a, point);
  AccessibilityHandle element;
  if (hit.status == Status::success) {
    element =
        std::make_shared<AtSpiElement>(hit.element, Placement{hit.offset, hit.scale}, a.picture);
  }
  // The reads of the reply see what the hit test read.
  a.picture->pinned = true;
  reply(hit.status, std::move(element));
  a.picture->pinned = false;
  a.picture->turn = 0;
}

const AtSpiInternals::KeptHit& AtSpiInternals::hitAt(NSPoint point) {
  if (hitsTurn != turn()) {
    hits.clear();
    hitsTurn = turn();
  }
  std::pair<int, int> at{static_cast<int>(std::floor(point.x)),
                         static_cast<int>(std::floor(point.y))};
  auto seen = hits.find(at);
  if (seen == hits.end()) {
    Ask a = syncAsk();
    Hit hit = runSync(hitTest(a, point));
    seen = hits.emplace(at, KeptHit{hit, a.picture}).first;
  }
  return seen->second;
}

AtSpiAccessibility::AtSpiAccessibility(RunLoopDriver& clock, const Ewmh* windows,
                                       const std::string& sessionBusAddress)
    : d_(std::make_unique<Internals>(clock, windows, sessionBusAddress)) {}

AtSpiAccessibility::~AtSpiAccessibility() = default;

bool AtSpiAccessibility::enabled() {
  Internals::Ask a = d_->syncAsk();
  return d_->runSync(d_->readAccess(a)) != Internals::Access::off;
}

AccessibilityService::Status AtSpiAccessibility::elementAtPosition(NSPoint point,
                                                                   AccessibilityHandle* element) {
  *element = nullptr;
  const Internals::KeptHit& kept = d_->hitAt(point);
  if (kept.hit.status == Status::success) {
    *element = std::make_shared<AtSpiElement>(
        kept.hit.element, Placement{kept.hit.offset, kept.hit.scale}, kept.picture);
  }
  return kept.hit.status;
}

void AtSpiAccessibility::elementAtPositionWithReply(NSPoint point, ElementReply reply) {
  // The press start has just read the status: what it knows is not asked again.
  if (d_->access == Internals::Access::off) {
    reply(Status::disabled, nullptr);
    return;
  }
  d_->answer(d_->jobs, point, std::move(reply));
}

AccessibilityService::Status AtSpiAccessibility::attributeNames(const AccessibilityHandle& element,
                                                                std::vector<std::string>* names) {
  names->clear();
  const AtSpiElement* e = elementOf(element);
  if (e == nullptr) return Status::invalidElement;
  // The title is listed for every element and reads as no value when it has no name: asking
  // for the name here as well would double the queries of every lineage walk.
  *names = {"AXRole", "AXTitle"};
  if (d_->isApplication(e->ref)) return Status::success;  // no parent, no place on screen
  names->push_back("AXParent");
  Internals::Ask a = d_->syncAsk(e->picture);
  bool component = false;
  Status s = d_->runSync(d_->hasComponent(a, e->ref, &component));
  if (s != Status::success) return s;
  if (component) {
    names->push_back("AXPosition");
    names->push_back("AXSize");
  }
  return Status::success;
}

AccessibilityService::Status AtSpiAccessibility::attributeValue(const AccessibilityHandle& element,
                                                                const std::string& attribute,
                                                                Value* value) {
  const AtSpiElement* e = elementOf(element);
  if (e == nullptr) return Status::invalidElement;
  Internals::Ask a = d_->syncAsk(e->picture);
  if (attribute == "AXRole") {
    AtspiRole role = ATSPI_ROLE_INVALID;
    Status s = d_->runSync(d_->role(a, e->ref, &role));
    if (s != Status::success) return s;
    bool multiLine = false;
    if (atspiRoleIsText(role)) {
      uint64_t set = 0;
      s = d_->runSync(d_->states(a, e->ref, &set));
      if (s != Status::success) return s;
      multiLine = hasState(set, ATSPI_STATE_MULTI_LINE);
    }
    if (role == ATSPI_ROLE_COMBO_BOX) {
      bool text = false;
      s = d_->runSync(d_->comboBoxIsTextField(a, e->ref, e->aboveText, &text));
      if (s != Status::success) return s;
      if (text) role = ATSPI_ROLE_AUTOCOMPLETE;
    }
    *value = std::string(axRoleForAtspiRole(role, multiLine));
    return Status::success;
  }
  if (attribute == "AXTitle") {
    std::string name;
    Status s = d_->runSync(d_->name(a, e->ref, &name));
    if (s != Status::success) return s;
    if (name.empty()) return Status::noValue;
    *value = std::move(name);
    return Status::success;
  }
  if (attribute == "AXParent") {
    Ref parent;
    Status s = d_->runSync(d_->visibleParent(a, e->ref, &parent));
    if (s != Status::success) return s;
    AtspiRole role = ATSPI_ROLE_INVALID;
    s = d_->runSync(d_->role(a, e->ref, &role));
    if (s == Status::timedOut) return s;
    // Text, and the untitled boxes that hold it (GTK 4 puts its combo box's entry in one), make
    // the parent one above text.
    bool overText = s == Status::success &&
                    (atspiRoleIsText(role) ||
                     (e->aboveText && (role == ATSPI_ROLE_PANEL || role == ATSPI_ROLE_FILLER)));
    *value = AccessibilityHandle(
        std::make_shared<AtSpiElement>(parent, e->placement, a.picture, overText));
    return Status::success;
  }
  if (attribute == "AXPosition" || attribute == "AXSize") {
    if (d_->isApplication(e->ref)) return Status::attributeUnsupported;
    NSRect frame;
    Status s = d_->runSync(d_->extents(a, e->ref, &frame));
    if (s != Status::success) return s;
    frame = e->placement.toRoot(frame);
    if (attribute == "AXPosition") {
      *value = frame.origin;
    } else {
      *value = frame.size;
    }
    return Status::success;
  }
  return Status::attributeUnsupported;
}

std::string AtSpiAccessibility::describe(const AccessibilityHandle& element) {
  const AtSpiElement* e = elementOf(element);
  return e != nullptr ? e->ref.bus + e->ref.path : "?";
}

uint64_t AtSpiAccessibility::questionsAsked() const {
  return d_->questions;
}

std::vector<std::string> AtSpiAccessibility::unresponsiveApplications() const {
  std::vector<std::string> names;
  for (const auto& [name, h] : d_->health) {
    if (h.unresponsive) names.push_back(name);
  }
  return names;
}

}  // namespace pellum::lnx
