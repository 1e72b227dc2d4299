// An application of our own on the accessibility bus, for the probe tests: an X window (its
// process is this one) and a small accessible tree served straight over D-Bus, without the
// collection interface (so the probe has to walk it), whose focused node is described on the
// command line:
//   atspi_fake_app --log FILE --role N --states 7,8,12 --interfaces text,editable
//                  [--name TEXT] [--caret N] [--depth N]
// It embeds itself in the desktop's registry, then writes "ready <window id>" to FILE.
#include <gio/gio.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace {

// The interfaces registered on every node. EditableText is missing here: GetInterfaces may name
// it, but no object serves it.
constexpr const char* kIntrospection = R"xml(<node>
  <interface name="org.a11y.atspi.Accessible">
    <property name="Name" type="s" access="read"/>
    <method name="GetChildren"><arg direction="out" type="a(so)"/></method>
    <method name="GetState"><arg direction="out" type="au"/></method>
    <method name="GetRole"><arg direction="out" type="u"/></method>
    <method name="GetInterfaces"><arg direction="out" type="as"/></method>
  </interface>
  <interface name="org.a11y.atspi.Text">
    <property name="CaretOffset" type="i" access="read"/>
  </interface>
</node>)xml";

// Role and state numbers of the AT-SPI protocol; they go over the bus as they are, so they cannot
// be renumbered. The states are bit positions, not masks.
constexpr std::uint32_t kRoleFrame = 23;
constexpr std::uint32_t kRolePanel = 39;
constexpr std::uint32_t kRoleApplication = 75;
constexpr int kStateEnabled = 8;
constexpr int kStateSensitive = 24;
constexpr int kStateShowing = 25;

// One accessible object. `children` does not own its nodes, and the bus registrations keep raw
// pointers to them, so a node must stay at its address while the program serves calls.
struct Node {
  std::string path;
  std::string name;
  std::uint32_t role = kRolePanel;
  // What the surrounding nodes report. For the focused node, --states replaces this list instead
  // of adding to it, so a test has to name every state it wants.
  std::vector<int> states{kStateEnabled, kStateSensitive, kStateShowing};
  bool text = false;
  bool editable = false;
  int caret = 0;
  std::vector<Node*> children;
};

// This process's unique name on the accessibility bus. References to children contain it, so it is
// set before any node is registered.
std::string g_bus_name;

// A reference is the pair of bus name and object path. The type is given to the builder up front,
// so a node without children still yields a valid empty array.
GVariant* children_of(const Node& node) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a(so)"));
  for (const Node* child : node.children) g_variant_builder_add(&b, "(so)", g_bus_name.c_str(), child->path.c_str());
  return g_variant_new("(a(so))", &b);
}

// Packs the states into two 32-bit words, low word first, so they must lie between 0 and 63. The
// defaults 8, 24 and 25 give 0x03000100 and 0; state 33 would set bit 1 of the second word.
GVariant* states_of(const Node& node) {
  guint32 words[2] = {0, 0};
  for (int s : node.states) words[s / 32] |= 1u << (s % 32);
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("au"));
  g_variant_builder_add(&b, "u", words[0]);
  g_variant_builder_add(&b, "u", words[1]);
  return g_variant_new("(au)", &b);
}

GVariant* interfaces_of(const Node& node) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
  g_variant_builder_add(&b, "s", "org.a11y.atspi.Accessible");
  if (node.text) g_variant_builder_add(&b, "s", "org.a11y.atspi.Text");
  if (node.editable) g_variant_builder_add(&b, "s", "org.a11y.atspi.EditableText");
  return g_variant_new("(as)", &b);
}

// Answers by method name alone, since no name occurs in both interfaces. `data` is the node given
// at registration.
void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
             GDBusMethodInvocation* invocation, gpointer data) {
  const Node& node = *static_cast<Node*>(data);
  std::string m = method;
  if (m == "GetChildren") return g_dbus_method_invocation_return_value(invocation, children_of(node));
  if (m == "GetState") return g_dbus_method_invocation_return_value(invocation, states_of(node));
  if (m == "GetRole") return g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", node.role));
  if (m == "GetInterfaces") return g_dbus_method_invocation_return_value(invocation, interfaces_of(node));
  // An unknown method still gets a reply, so the caller sees an error at once instead of waiting
  // for its timeout.
  g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
}

// The Text interface is registered on every node, so the check on node.text is what makes a node
// without text refuse its caret offset. A null return must come with `error` set.
GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar* interface, const gchar* property,
                 GError** error, gpointer data) {
  const Node& node = *static_cast<Node*>(data);
  if (g_strcmp0(property, "Name") == 0) return g_variant_new_string(node.name.c_str());
  if (g_strcmp0(interface, "org.a11y.atspi.Text") == 0 && node.text) return g_variant_new_int32(node.caret);
  g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no %s", property);
  return nullptr;
}

// Empty items are skipped: "7,,8" gives 7 and 8, and an empty string gives an empty list. An item
// that does not start with a number makes stoi throw, which ends the program.
std::vector<int> numbers(const std::string& list) {
  std::vector<int> out;
  std::stringstream in(list);
  for (std::string item; std::getline(in, item, ',');)
    if (!item.empty()) out.push_back(std::stoi(item));
  return out;
}

}  // namespace

// Each setup step that fails returns its own exit code, 2 to 9, which tells the test where it
// stopped. After "ready" the process serves calls until it is ended from outside.
int main(int argc, char** argv) {
  std::string log_path;
  auto focused = std::make_unique<Node>();
  focused->name = "Fake field";
  int depth = 3;
  // Arguments are read as flag and value pairs. A last flag without a value is ignored, and an
  // unknown flag is skipped together with its value.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string arg = argv[i], value = argv[i + 1];
    if (arg == "--log") log_path = value;
    else if (arg == "--role") focused->role = static_cast<std::uint32_t>(std::stoul(value));
    else if (arg == "--states") focused->states = numbers(value);
    else if (arg == "--interfaces") {
      // Looks for the words anywhere in the value: "text,editable" sets both, "editable" alone
      // sets only the second.
      focused->text = value.find("text") != std::string::npos;
      focused->editable = value.find("editable") != std::string::npos;
    } else if (arg == "--name") focused->name = value;
    else if (arg == "--caret") focused->caret = std::stoi(value);
    else if (arg == "--depth") depth = std::stoi(value);
  }
  // Opened for appending, so earlier lines stay in the file. Without --log the path is empty, the
  // open fails and the program returns 2.
  FILE* log = std::fopen(log_path.c_str(), "a");
  if (!log) return 2;

  ::Display* display = XOpenDisplay(nullptr);
  if (!display) return 3;
  ::Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 300, 200, 0, 0, 0);
  // Xlib takes format 32 property data as an array of long, even where long has 64 bits, so the
  // pid must be widened before its address is passed.
  long pid = static_cast<long>(::getpid());
  XChangeProperty(display, window, XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&pid), 1);
  XStoreName(display, window, "Fake accessible application");
  XMapRaised(display, window);
  // Waits until the server has handled the requests above, so the window and its pid property
  // exist before its id is announced.
  XSync(display, False);

  GError* error = nullptr;
  GDBusConnection* session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!session) return 4;
  // The accessibility bus is separate from the session bus, which is only asked for its address.
  GVariant* reply = g_dbus_connection_call_sync(session, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress",
                                                nullptr, G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
                                                &error);
  if (!reply) return 5;
  const gchar* address = nullptr;
  // `address` points into the reply, so the reply is released only after the connection has been
  // made.
  g_variant_get(reply, "(&s)", &address);
  // The message bus flag makes the connection say hello to the bus; without that it would have no
  // unique name to read below.
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address, static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  g_variant_unref(reply);
  if (!bus) return 6;
  g_bus_name = g_dbus_connection_get_unique_name(bus);

  // root (application) -> frame -> panels (depth - 2 of them) -> the focused node, with an
  // unfocused sibling at every level for the walk to pass by.
  std::vector<std::unique_ptr<Node>> nodes;
  // Nodes are held by pointer, so the addresses handed out stay valid when the vector grows.
  auto make = [&](std::string path, std::uint32_t role) {
    nodes.push_back(std::make_unique<Node>());
    nodes.back()->path = std::move(path);
    nodes.back()->role = role;
    return nodes.back().get();
  };
  Node* root = make("/org/a11y/atspi/accessible/root", kRoleApplication);
  root->name = "fake";
  Node* parent = make("/org/a11y/atspi/accessible/1", kRoleFrame);
  root->children.push_back(parent);
  // With the default depth of 3 this runs once: the frame gets s0 and p0, and the focused node
  // goes under p0. A depth of 2 or less puts the focused node directly under the frame. The
  // sibling comes first, so a walk in order meets it before the right branch.
  for (int level = 0; level < depth - 2; ++level) {
    Node* sibling = make("/org/a11y/atspi/accessible/s" + std::to_string(level), kRolePanel);
    Node* panel = make("/org/a11y/atspi/accessible/p" + std::to_string(level), kRolePanel);
    parent->children.push_back(sibling);
    parent->children.push_back(panel);
    parent = panel;
  }
  focused->path = "/org/a11y/atspi/accessible/focused";
  parent->children.push_back(focused.get());

  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, &error);
  if (!info) return 7;
  static const GDBusInterfaceVTable vtable{on_call, on_get, nullptr, {}};
  std::vector<Node*> all;
  for (auto& n : nodes) all.push_back(n.get());
  all.push_back(focused.get());
  for (Node* n : all) {
    for (GDBusInterfaceInfo** iface = info->interfaces; *iface; ++iface) {
      // Every node is registered once per interface, with its own pointer as the handler's data.
      if (!g_dbus_connection_register_object(bus, n->path.c_str(), *iface, &vtable, n, nullptr, &error)) return 8;
    }
  }

  // Comes after the registrations, so the root that the registry is told about already exists.
  GVariant* embedded = g_dbus_connection_call_sync(
      bus, "org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root", "org.a11y.atspi.Socket", "Embed",
      g_variant_new("((so))", g_bus_name.c_str(), "/org/a11y/atspi/accessible/root"), nullptr, G_DBUS_CALL_FLAGS_NONE,
      5000, nullptr, &error);
  if (!embedded) {
    std::fprintf(log, "embed failed %s\n", error ? error->message : "");
    std::fflush(log);
    return 9;
  }
  g_variant_unref(embedded);
  // The flush is needed because the process keeps running: the line could otherwise sit in the
  // buffer while the test waits for it.
  std::fprintf(log, "ready %lu\n", window);
  std::fflush(log);

  // Calls that arrive between registration and this point wait in the main context and are
  // answered once the loop runs, so "ready" may be written before it.
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_main_loop_run(loop);
  return 0;
}
