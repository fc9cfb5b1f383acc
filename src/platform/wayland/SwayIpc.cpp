#include "platform/wayland/SwayIpc.h"

#include <json-glib/json-glib.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace pellum::wl {

namespace {

constexpr char kMagic[] = {'i', '3', '-', 'i', 'p', 'c'};
constexpr size_t kHeader = sizeof kMagic + 8;

// Waits for fd to be ready until deadline; false on time-out or error.
bool waitFor(int fd, short events, gint64 deadline) {
  for (;;) {
    gint64 left = (deadline - g_get_monotonic_time()) / 1000;
    if (left < 0) return false;
    pollfd p{fd, events, 0};
    int ready = poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    return ready > 0 && (p.revents & events) != 0;
  }
}

bool transfer(int fd, char* data, size_t size, bool out, gint64 deadline) {
  size_t done = 0;
  while (done < size) {
    if (!waitFor(fd, out ? POLLOUT : POLLIN, deadline)) return false;
    ssize_t n = out ? send(fd, data + done, size - done, MSG_NOSIGNAL | MSG_DONTWAIT)
                    : recv(fd, data + done, size - done, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

struct Parsed {
  JsonParser* parser = json_parser_new();
  ~Parsed() { g_object_unref(parser); }
  JsonNode* root(const std::string& text) {
    if (!json_parser_load_from_data(parser, text.data(), static_cast<gssize>(text.size()),
                                    nullptr)) {
      return nullptr;
    }
    return json_parser_get_root(parser);
  }
};

JsonObject* member(JsonObject* object, const char* name) {
  if (object == nullptr || !json_object_has_member(object, name)) return nullptr;
  JsonNode* node = json_object_get_member(object, name);
  return JSON_NODE_HOLDS_OBJECT(node) ? json_node_get_object(node) : nullptr;
}

JsonArray* array(JsonObject* object, const char* name) {
  if (object == nullptr || !json_object_has_member(object, name)) return nullptr;
  JsonNode* node = json_object_get_member(object, name);
  return JSON_NODE_HOLDS_ARRAY(node) ? json_node_get_array(node) : nullptr;
}

std::string text(JsonObject* object, const char* name) {
  if (object == nullptr || !json_object_has_member(object, name)) return "";
  JsonNode* node = json_object_get_member(object, name);
  if (json_node_get_value_type(node) != G_TYPE_STRING) return "";
  return json_node_get_string(node);
}

gint64 number(JsonObject* object, const char* name) {
  if (object == nullptr || !json_object_has_member(object, name)) return 0;
  JsonNode* node = json_object_get_member(object, name);
  GType type = json_node_get_value_type(node);
  if (type == G_TYPE_INT64) return json_node_get_int(node);
  if (type == G_TYPE_DOUBLE) return static_cast<gint64>(json_node_get_double(node));
  return 0;
}

bool flag(JsonObject* object, const char* name) {
  if (object == nullptr || !json_object_has_member(object, name)) return false;
  JsonNode* node = json_object_get_member(object, name);
  return json_node_get_value_type(node) == G_TYPE_BOOLEAN && json_node_get_boolean(node);
}

NSRect rect(JsonObject* object, const char* name) {
  JsonObject* r = member(object, name);
  return NSMakeRect(static_cast<float>(number(r, "x")), static_cast<float>(number(r, "y")),
                    static_cast<float>(number(r, "width")),
                    static_cast<float>(number(r, "height")));
}

bool contains(const NSRect& r, NSPoint p) {
  return p.x >= NSMinX(r) && p.x < NSMaxX(r) && p.y >= NSMinY(r) && p.y < NSMaxY(r);
}

// Collects the windows under a node that shows, topmost first into the lists given.
void collect(JsonObject* node, bool floating, std::vector<SwayWindow>* fullscreen,
             std::vector<SwayWindow>* floatingWindows, std::vector<SwayWindow>* tiled) {
  JsonArray* nodes = array(node, "nodes");
  JsonArray* floatingNodes = array(node, "floating_nodes");
  bool leaf = (nodes == nullptr || json_array_get_length(nodes) == 0) &&
              (floatingNodes == nullptr || json_array_get_length(floatingNodes) == 0);
  std::string type = text(node, "type");
  if (leaf && (type == "con" || type == "floating_con") && flag(node, "visible")) {
    SwayWindow w;
    NSRect outer = rect(node, "rect");
    NSRect inner = rect(node, "window_rect");
    w.content = NSMakeRect(NSMinX(outer) + NSMinX(inner), NSMinY(outer) + NSMinY(inner),
                           NSWidth(inner), NSHeight(inner));
    w.pid = static_cast<int>(number(node, "pid"));
    w.application = text(node, "app_id");
    if (w.application.empty()) w.application = text(member(node, "window_properties"), "class");
    w.title = text(node, "name");
    w.focused = flag(node, "focused");
    w.floating = floating || type == "floating_con";
    if (number(node, "fullscreen_mode") != 0) {
      fullscreen->push_back(w);
    } else {
      (w.floating ? floatingWindows : tiled)->push_back(w);
    }
    return;
  }
  // Floating windows stack in their list's order, the last on top.
  if (floatingNodes != nullptr) {
    for (guint i = json_array_get_length(floatingNodes); i-- > 0;) {
      collect(json_array_get_object_element(floatingNodes, i), true, fullscreen, floatingWindows,
              tiled);
    }
  }
  if (nodes != nullptr) {
    for (guint i = 0; i < json_array_get_length(nodes); ++i) {
      collect(json_array_get_object_element(nodes, i), floating, fullscreen, floatingWindows,
              tiled);
    }
  }
}

}  // namespace

std::unique_ptr<SwayIpc> SwayIpc::fromEnvironment() {
  const char* path = std::getenv("SWAYSOCK");
  if (path == nullptr || *path == '\0') return nullptr;
  return connect(path);
}

std::unique_ptr<SwayIpc> SwayIpc::connect(const std::string& path) {
  std::unique_ptr<SwayIpc> ipc(new SwayIpc(path));
  if (!ipc->reconnect()) return nullptr;
  return ipc;
}

SwayIpc::~SwayIpc() {
  if (fd_ >= 0) close(fd_);
}

bool SwayIpc::reconnect() {
  if (fd_ >= 0) close(fd_);
  fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (fd_ < 0 || path_.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd_);
    fd_ = -1;
    return false;
  }
  return true;
}

std::optional<std::string> SwayIpc::request(uint32_t type, const std::string& payload) {
  if (fd_ < 0 && !reconnect()) return std::nullopt;
  gint64 deadline = g_get_monotonic_time() + kReplyTimeoutMs * 1000;
  std::string message(kMagic, sizeof kMagic);
  auto length = static_cast<uint32_t>(payload.size());
  message.append(reinterpret_cast<const char*>(&length), 4);
  message.append(reinterpret_cast<const char*>(&type), 4);
  message += payload;
  char header[kHeader];
  uint32_t replyLength = 0, replyType = 0;
  bool ok = transfer(fd_, message.data(), message.size(), true, deadline) &&
            transfer(fd_, header, kHeader, false, deadline) &&
            std::memcmp(header, kMagic, sizeof kMagic) == 0;
  if (ok) {
    std::memcpy(&replyLength, header + sizeof kMagic, 4);
    std::memcpy(&replyType, header + sizeof kMagic + 4, 4);
    ok = replyType == type && replyLength < (64u << 20);
  }
  std::string reply(ok ? replyLength : 0, '\0');
  if (ok) ok = transfer(fd_, reply.data(), reply.size(), false, deadline);
  if (!ok) {
    // A reply left half read would be taken for the next one's.
    close(fd_);
    fd_ = -1;
    return std::nullopt;
  }
  return reply;
}

std::optional<std::vector<SwayWindow>> SwayIpc::windows() {
  auto tree = request(kGetTree);
  if (!tree) return std::nullopt;
  return windowsFromTree(*tree);
}

std::vector<ScreenInfo> SwayIpc::screens() {
  auto outputs = request(kGetOutputs);
  auto workspaces = request(kGetWorkspaces);
  if (!outputs || !workspaces) return {};
  return screensFromOutputs(*outputs, *workspaces);
}

std::optional<std::vector<SwayWindow>> windowsFromTree(const std::string& tree) {
  Parsed parsed;
  JsonNode* root = parsed.root(tree);
  if (root == nullptr || !JSON_NODE_HOLDS_OBJECT(root)) return std::nullopt;
  std::vector<SwayWindow> fullscreen, floating, tiled;
  JsonArray* outputs = array(json_node_get_object(root), "nodes");
  for (guint o = 0; outputs != nullptr && o < json_array_get_length(outputs); ++o) {
    JsonObject* output = json_array_get_object_element(outputs, o);
    if (text(output, "name") == "__i3") continue;  // the scratchpad
    JsonArray* workspaces = array(output, "nodes");
    for (guint w = 0; workspaces != nullptr && w < json_array_get_length(workspaces); ++w) {
      JsonObject* workspace = json_array_get_object_element(workspaces, w);
      // Only windows that show are taken: those of a workspace not shown, and tabs behind
      // others, say they are not visible.
      std::vector<SwayWindow> f, fl, t;
      collect(workspace, false, &f, &fl, &t);
      fullscreen.insert(fullscreen.end(), f.begin(), f.end());
      floating.insert(floating.end(), fl.begin(), fl.end());
      tiled.insert(tiled.end(), t.begin(), t.end());
    }
  }
  std::vector<SwayWindow> all = std::move(fullscreen);
  all.insert(all.end(), floating.begin(), floating.end());
  all.insert(all.end(), tiled.begin(), tiled.end());
  return all;
}

std::vector<ScreenInfo> screensFromOutputs(const std::string& outputsText,
                                           const std::string& workspacesText) {
  Parsed outputsParsed, workspacesParsed;
  JsonNode* outputs = outputsParsed.root(outputsText);
  JsonNode* workspaces = workspacesParsed.root(workspacesText);
  std::vector<ScreenInfo> screens;
  if (outputs == nullptr || !JSON_NODE_HOLDS_ARRAY(outputs)) return screens;
  JsonArray* list = json_node_get_array(outputs);
  for (guint i = 0; i < json_array_get_length(list); ++i) {
    JsonObject* output = json_array_get_object_element(list, i);
    if (!flag(output, "active")) continue;
    ScreenInfo screen{rect(output, "rect"), rect(output, "rect")};
    std::string current = text(output, "current_workspace");
    if (workspaces != nullptr && JSON_NODE_HOLDS_ARRAY(workspaces)) {
      JsonArray* spaces = json_node_get_array(workspaces);
      for (guint w = 0; w < json_array_get_length(spaces); ++w) {
        JsonObject* space = json_array_get_object_element(spaces, w);
        if (text(space, "output") == text(output, "name") &&
            (text(space, "name") == current || flag(space, "visible"))) {
          screen.visibleFrame = rect(space, "rect");
        }
      }
    }
    bool atOrigin = NSMinX(screen.frame) == 0 && NSMinY(screen.frame) == 0;
    screens.insert(atOrigin ? screens.begin() : screens.end(), screen);
  }
  return screens;
}

const SwayWindow* windowAt(const std::vector<SwayWindow>& windows, NSPoint point) {
  for (const SwayWindow& window : windows) {
    if (contains(window.content, point)) return &window;
  }
  return nullptr;
}

}  // namespace pellum::wl
