// A stand-in for the desktop's notification server on a private session
// bus, for the shell's tests: it owns org.freedesktop.Notifications, writes
// every Notify call it receives as one JSON line on stdout (its fields, and
// the whole call as GVariant text, hints included), and on a line
// "invoke <id> <action>" from stdin emits ActionInvoked the way a server
// does when the user clicks the notification.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include <gio/gio.h>
#include <nlohmann/json.hpp>

namespace {

constexpr char kName[] = "org.freedesktop.Notifications";
constexpr char kPath[] = "/org/freedesktop/Notifications";
// GDBus checks each incoming call against this description before on_call runs, so the argument
// types here must stay in step with the format strings there.
constexpr char kXml[] = R"(<node><interface name="org.freedesktop.Notifications">
  <method name="Notify"><arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
    <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
    <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/></method>
  <method name="CloseNotification"><arg type="u" direction="in"/></method>
  <method name="GetCapabilities"><arg type="as" direction="out"/></method>
  <method name="GetServerInformation"><arg type="s" direction="out"/><arg type="s" direction="out"/>
    <arg type="s" direction="out"/><arg type="s" direction="out"/></method>
  <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
</interface></node>)";

// Set once by main before the loop starts; emit relies on it being non-null.
GDBusConnection* bus = nullptr;
guint32 last_id = 0;

// The null destination makes this a broadcast. The emit call consumes the floating args, and the
// flush blocks until the signal has been written out to the bus.
void emit(const char* signal, GVariant* args) {
  g_dbus_connection_emit_signal(bus, nullptr, kPath, kName, signal, args, nullptr);
  g_dbus_connection_flush_sync(bus, nullptr, nullptr);
}

void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method, GVariant* params,
             GDBusMethodInvocation* call, gpointer) {
  // Runs on the main loop, as on_stdin does, so the two share bus and last_id without a lock.
  const std::string m = method;
  if (m == "Notify") {
    const gchar *app, *icon, *summary, *body;
    guint32 replaces;
    GVariantIter* actions;
    GVariant* hints;
    gint32 timeout;
    // The "&s" strings are borrowed from params and are not freed. The actions iterator and the
    // "@a{sv}" hints are owned here and released below.
    g_variant_get(params, "(&su&s&s&sas@a{sv}i)", &app, &replaces, &icon, &summary, &body, &actions, &hints, &timeout);
    nlohmann::ordered_json line;
    // A nonzero replaces is answered with that same id and leaves last_id alone; zero takes the
    // next number, so the first new notification gets 1.
    line["id"] = replaces ? replaces : ++last_id;
    line["sender"] = sender;
    line["app"] = app;
    line["replaces"] = replaces;
    line["summary"] = summary;
    line["body"] = body;
    line["actions"] = nlohmann::json::array();
    const gchar* action;
    while (g_variant_iter_next(actions, "&s", &action)) line["actions"].push_back(action);
    g_variant_iter_free(actions);
    g_variant_unref(hints);
    gchar* whole = g_variant_print(params, FALSE);
    line["call"] = whole;
    g_free(whole);
    // The line is complete before the reply, because returning a value gives up the invocation
    // that keeps params and its borrowed strings alive. endl flushes, so a reader on a pipe sees
    // the line at once.
    std::cout << line.dump() << std::endl;
    g_dbus_method_invocation_return_value(call, g_variant_new("(u)", line["id"].get<guint32>()));
  } else if (m == "CloseNotification") {
    guint32 id;
    g_variant_get(params, "(u)", &id);
    std::cout << nlohmann::json{{"closed", id}}.dump() << std::endl;
    g_dbus_method_invocation_return_value(call, nullptr);
    // Sent after the reply; id was copied out of params, so it outlives the invocation.
    emit("NotificationClosed", g_variant_new("(uu)", id, 3u));
  } else if (m == "GetCapabilities") {
    const gchar* caps[] = {"body", "actions", nullptr};
    g_dbus_method_invocation_return_value(call, g_variant_new("(^as)", caps));
  } else {
    // The interface declares four methods and GDBus turns away others, so only
    // GetServerInformation arrives here.
    g_dbus_method_invocation_return_value(call, g_variant_new("(ssss)", "listener", "velocrin-tests", "1", "1.2"));
  }
}

// Handles one line per wake-up. End of input ends the whole process, and a line that does not
// parse is dropped.
gboolean on_stdin(GIOChannel* in, GIOCondition, gpointer) {
  gchar* text = nullptr;
  if (g_io_channel_read_line(in, &text, nullptr, nullptr, nullptr) != G_IO_STATUS_NORMAL) {
    g_free(text);
    exit(0);
  }
  guint32 id = 0;
  char action[128] = {};
  // "invoke 3 default" emits (3, "default"). %127s leaves room for the terminator in action and
  // stops at white space, so an action key containing a space is cut there.
  if (std::sscanf(text, "invoke %u %127s", &id, action) == 2) emit("ActionInvoked", g_variant_new("(us)", id, action));
  g_free(text);
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main() {
  GError* err = nullptr;
  bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!bus) {
    std::fprintf(stderr, "no session bus: %s\n", err->message);
    return 1;
  }
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kXml, nullptr);
  static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
  // The object is registered before the name is requested, so a caller that finds the name also
  // finds the object.
  g_dbus_connection_register_object(bus, kPath, node->interfaces[0], &vtable, nullptr, nullptr, nullptr);
  GVariant* owned = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName", g_variant_new("(su)", kName, 4u),
                                                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &err);
  if (!owned) {
    std::fprintf(stderr, "cannot own %s: %s\n", kName, err->message);
    return 1;
  }
  g_variant_unref(owned);
  // Printed after the name request was answered, which lets a reader wait for this line before it
  // sends notifications.
  std::cout << nlohmann::json{{"ready", true}}.dump() << std::endl;
  GIOChannel* in = g_io_channel_unix_new(0);
  // G_IO_HUP wakes on_stdin when the other end closes the pipe without a last line.
  g_io_add_watch(in, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP), on_stdin, nullptr);
  // Nothing quits this loop; the process ends through exit in on_stdin.
  g_main_loop_run(g_main_loop_new(nullptr, FALSE));
  return 0;
}
