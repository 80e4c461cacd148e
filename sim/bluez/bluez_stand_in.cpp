/*
 * Plays the BlueZ D-Bus service on a given bus, with the simulated radio doing the actual
 * scanning, connecting and attribute requests. Client calls arrive through the GDBus callbacks and
 * go to one handler per interface; the radio's reports come through AirEvents and the mailbox onto
 * the same loop, where they change the object maps and go out as signals. The public methods reach
 * that state by running on the loop and waiting. A slow request keeps its invocation in a list of
 * its device until the radio answers or the connection drops, and a generation number tells
 * answers of the present connection from late ones.
 */
#include "sim/bluez/bluez_stand_in.h"

#include <gio/gio.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <set>

namespace sim {
namespace {

using vplatform::Bytes;
using vplatform::Error;
using vplatform::ble::CharacteristicRef;
using vplatform::ble::CharacteristicWriteType;
using vplatform::ble::GattService;
using vplatform::ble::ManagerState;
using vplatform::ble::Uuid;

// These names are both what clients see on the bus and the second half of the keys in
// registrations_, so registering, looking up and dispatching have to use the same constants.
constexpr const char* kAdapter = "org.bluez.Adapter1";
constexpr const char* kDevice = "org.bluez.Device1";
constexpr const char* kService = "org.bluez.GattService1";
constexpr const char* kCharacteristic = "org.bluez.GattCharacteristic1";
constexpr const char* kObjectManager = "org.freedesktop.DBus.ObjectManager";

// The service's interfaces as it publishes them (the parts a central uses).
constexpr const char* kIntrospection = R"(<node>
  <interface name="org.freedesktop.DBus.ObjectManager">
    <method name="GetManagedObjects"><arg name="objects" type="a{oa{sa{sv}}}" direction="out"/></method>
    <signal name="InterfacesAdded"><arg name="object" type="o"/><arg name="interfaces" type="a{sa{sv}}"/></signal>
    <signal name="InterfacesRemoved"><arg name="object" type="o"/><arg name="interfaces" type="as"/></signal>
  </interface>
  <interface name="org.bluez.Adapter1">
    <method name="StartDiscovery"/>
    <method name="StopDiscovery"/>
    <method name="RemoveDevice"><arg name="device" type="o" direction="in"/></method>
    <method name="SetDiscoveryFilter"><arg name="filter" type="a{sv}" direction="in"/></method>
    <method name="GetDiscoveryFilters"><arg name="filters" type="as" direction="out"/></method>
    <property name="Address" type="s" access="read"/>
    <property name="AddressType" type="s" access="read"/>
    <property name="Name" type="s" access="read"/>
    <property name="Alias" type="s" access="readwrite"/>
    <property name="Class" type="u" access="read"/>
    <property name="Powered" type="b" access="readwrite"/>
    <property name="Discoverable" type="b" access="readwrite"/>
    <property name="Pairable" type="b" access="readwrite"/>
    <property name="Discovering" type="b" access="read"/>
    <property name="UUIDs" type="as" access="read"/>
    <property name="Roles" type="as" access="read"/>
  </interface>
  <interface name="org.bluez.Device1">
    <method name="Connect"/>
    <method name="Disconnect"/>
    <method name="Pair"/>
    <method name="CancelPairing"/>
    <property name="Address" type="s" access="read"/>
    <property name="AddressType" type="s" access="read"/>
    <property name="Name" type="s" access="read"/>
    <property name="Alias" type="s" access="readwrite"/>
    <property name="Paired" type="b" access="read"/>
    <property name="Bonded" type="b" access="read"/>
    <property name="Trusted" type="b" access="readwrite"/>
    <property name="Blocked" type="b" access="readwrite"/>
    <property name="LegacyPairing" type="b" access="read"/>
    <property name="RSSI" type="n" access="read"/>
    <property name="TxPower" type="n" access="read"/>
    <property name="Connected" type="b" access="read"/>
    <property name="UUIDs" type="as" access="read"/>
    <property name="Adapter" type="o" access="read"/>
    <property name="ManufacturerData" type="a{qv}" access="read"/>
    <property name="ServicesResolved" type="b" access="read"/>
  </interface>
  <interface name="org.bluez.GattService1">
    <property name="UUID" type="s" access="read"/>
    <property name="Device" type="o" access="read"/>
    <property name="Primary" type="b" access="read"/>
    <property name="Includes" type="ao" access="read"/>
    <property name="Handle" type="q" access="read"/>
  </interface>
  <interface name="org.bluez.GattCharacteristic1">
    <method name="ReadValue"><arg name="options" type="a{sv}" direction="in"/><arg name="value" type="ay" direction="out"/></method>
    <method name="WriteValue"><arg name="value" type="ay" direction="in"/><arg name="options" type="a{sv}" direction="in"/></method>
    <method name="StartNotify"/>
    <method name="StopNotify"/>
    <property name="UUID" type="s" access="read"/>
    <property name="Service" type="o" access="read"/>
    <property name="Value" type="ay" access="read"/>
    <property name="Notifying" type="b" access="read"/>
    <property name="Flags" type="as" access="read"/>
    <property name="Handle" type="q" access="read"/>
    <property name="MTU" type="q" access="read"/>
  </interface>
</node>)";

// Parsed on first use and kept for the life of the process, because the interface descriptions
// handed to GDBus are looked up inside it. A function-local static makes the first call safe to
// race.
GDBusNodeInfo* nodeInfo() {
    static GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    return info;
}

// The service writes every UUID in its 128-bit lower-case form.
std::string uuidText(const Uuid& uuid) {
    // Short forms are widened in two steps: two bytes get two zero bytes in front, then any
    // four-byte value gets the Bluetooth base UUID as its tail. So 18 0D becomes
    // 0000180d-0000-1000-8000-00805f9b34fb. A 16-byte value passes both steps unchanged.
    const Bytes& d = uuid.data();
    Bytes full;
    if (d.size() == 2) {
        full = {0, 0, d[0], d[1]};
    } else {
        full = d;
    }
    if (full.size() == 4) {
        const Bytes tail = {0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0x80, 0x5F, 0x9B, 0x34, 0xFB};
        full.insert(full.end(), tail.begin(), tail.end());
    }
    std::string out;
    char hex[3];
    for (std::size_t i = 0; i < full.size(); ++i) {
        // Hyphens go in front of bytes 4, 6, 8 and 10, which gives the usual groups of 8, 4, 4, 4
        // and 12 digits.
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        std::snprintf(hex, sizeof hex, "%02x", full[i]);
        out += hex;
    }
    return out;
}

// Gives a floating "ay" value holding its own copy of the bytes; whatever container or call takes
// it next also takes over the reference.
GVariant* bytesVariant(const Bytes& bytes) {
    return g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, bytes.data(), bytes.size(), 1);
}

// The builder is opened with the full array type, so an empty list still yields a valid "as"
// value. Like bytesVariant, it returns a floating reference.
GVariant* stringsVariant(const std::vector<std::string>& items) {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE_STRING_ARRAY);
    for (const auto& item : items) g_variant_builder_add(&builder, "s", item.c_str());
    return g_variant_builder_end(&builder);
}

// Turns the radio's property bits into the strings of the Flags property. A characteristic that
// can be read and notified gives "read", "notify"; bits without a line here are left out of the
// list.
std::vector<std::string> flagsOf(unsigned properties) {
    using namespace vplatform::ble;
    std::vector<std::string> out;
    if (properties & CharacteristicPropertyBroadcast) out.emplace_back("broadcast");
    if (properties & CharacteristicPropertyRead) out.emplace_back("read");
    if (properties & CharacteristicPropertyWriteWithoutResponse) out.emplace_back("write-without-response");
    if (properties & CharacteristicPropertyWrite) out.emplace_back("write");
    if (properties & CharacteristicPropertyNotify) out.emplace_back("notify");
    if (properties & CharacteristicPropertyIndicate) out.emplace_back("indicate");
    return out;
}

// How the service names a failed attribute request.
void returnAttError(GDBusMethodInvocation* invocation, const Error& error) {
    // Only codes of the ATT domain have names of their own. An error from another domain falls
    // through to the end, where its description is sent under the general Failed name.
    if (error.domain == vplatform::ble::CBATTErrorDomain) {
        switch (error.code) {
            case vplatform::ble::CBATTErrorReadNotPermitted:
                g_dbus_method_invocation_return_dbus_error(invocation, "org.bluez.Error.NotPermitted",
                                                           "Read not permitted");
                return;
            case vplatform::ble::CBATTErrorWriteNotPermitted:
                g_dbus_method_invocation_return_dbus_error(invocation, "org.bluez.Error.NotPermitted",
                                                           "Write not permitted");
                return;
            case vplatform::ble::CBATTErrorInvalidAttributeValueLength:
                g_dbus_method_invocation_return_dbus_error(invocation, "org.bluez.Error.InvalidValueLength",
                                                           "Invalid Length");
                return;
            default: {
                // The code itself goes into the text, in hexadecimal with at least two digits:
                // code 14 reads "0x0e". That text is the one place where a client can find the
                // number.
                char text[64];
                std::snprintf(text, sizeof text, "Operation failed with ATT error: 0x%02lx", error.code);
                g_dbus_method_invocation_return_dbus_error(invocation, "org.bluez.Error.Failed", text);
                return;
            }
        }
    }
    g_dbus_method_invocation_return_dbus_error(invocation, "org.bluez.Error.Failed",
                                               error.localizedDescription.c_str());
}

// Answers the call and, as with every GDBus return function, gives up the invocation. The pointer
// must not be used or answered again afterwards, so a list that held it has to be cleared or the
// entry erased first.
void returnFailed(GDBusMethodInvocation* invocation, const char* name, const char* message) {
    g_dbus_method_invocation_return_dbus_error(invocation, name, message);
}

}  // namespace

// What reaches the loop from other threads: cleared when the stand-in stops, so that late reports
// of the radio are dropped.
struct BluezStandIn::Mailbox {
    // Guards the loop pointer. The destructor clears it under the same lock, so the loop cannot go
    // away between the test in post() and the call that follows it.
    std::mutex mutex;
    vplatform::ble::GioLoop* loop = nullptr;
    void post(std::function<void()> work) {
        std::lock_guard lock(mutex);
        if (loop) loop->post(std::move(work));
    }
};

// A peripheral as clients see it. At most one of connecting and connected is set: Connect sets the
// first, the radio's report trades it for the second, and dropConnection clears both.
struct BluezStandIn::DeviceObj {
    std::string path;
    // The radio knows the peripheral by this identifier, while clients know it by the path and
    // address made from it. Each call to the port needs this one.
    Uuid emulated;
    std::string address;
    std::optional<std::string> name;
    // Holds a value only while discovery runs; endDiscovery empties it, and an empty value leaves
    // the property out altogether.
    std::optional<int> rssi;
    std::vector<Uuid> uuids;
    std::optional<Bytes> manufacturerData;
    std::optional<int> txPower;
    // One flag stands behind both the Paired and the Bonded property, so a change to it has to
    // signal the two together.
    bool paired = false;
    bool connected = false;
    bool connecting = false;
    bool resolved = false;
    // Taken from one counter shared by all devices and renewed on connecting as well as on
    // dropping, so a number once captured does not fit a later connection.
    std::uint64_t generation = 0;  // of the current connection
    // Holds the Connect call that began an attempt until the radio reports how it ended. Later
    // callers are told InProgress at once and are not added.
    std::vector<GDBusMethodInvocation*> connectCalls;
    std::vector<GDBusMethodInvocation*> waiting;  // attribute requests not answered yet
    std::set<std::string> holders;                // the clients whose Connect the connection serves
};

struct BluezStandIn::ServiceObj {
    std::string path;
    std::string devicePath;
    Uuid uuid;
    bool primary = true;
    // Given out in publishGatt and also written into the last part of the path, so the two always
    // agree.
    std::uint16_t handle = 0;
};

struct BluezStandIn::CharObj {
    std::string path;
    std::string servicePath;
    std::string devicePath;
    // The radio addresses a characteristic by its service and its own UUID, not by a path, which
    // is why both are kept beside the paths.
    Uuid service;
    Uuid uuid;
    unsigned properties = 0;
    std::uint16_t handle = 0;
    // The last value read or notified. A write leaves it alone, so the Value property does not
    // show what a client has written.
    Bytes value;
    // One flag for all clients: there is no count per client, so a StopNotify from one of them
    // ends notification for the others too.
    bool notifying = false;
};

// The radio's reports, moved onto the loop.
class BluezStandIn::AirEvents final : public vplatform::ble::RadioClient {
  public:
    // Every report copies its arguments into the work it posts, because the references are only
    // good during the call and the work runs later on the loop.
    AirEvents(BluezStandIn* owner, std::shared_ptr<Mailbox> mailbox)
        : owner_(owner), mailbox_(std::move(mailbox)) {}
    void radioStateChanged(ManagerState state) override {
        mailbox_->post([o = owner_, state] { o->onAirState(state); });
    }
    void radioScanEnded() override {}
    void radioDiscovered(const Uuid& id, const std::optional<std::string>& name,
                         const vplatform::ble::AdvertisementData& advertisement, int rssi) override {
        mailbox_->post([o = owner_, id, name, advertisement, rssi] {
            o->onAirDiscovered(id, name, advertisement, rssi);
        });
    }
    void radioConnected(const Uuid& id) override {
        mailbox_->post([o = owner_, id] { o->onAirConnected(id); });
    }
    void radioConnectFailed(const Uuid& id, const Error& error) override {
        mailbox_->post([o = owner_, id, error] { o->onAirConnectFailed(id, error); });
    }
    // The reason is dropped here: on the bus a lost link shows only as Connected turning false and
    // the pending calls failing.
    void radioDisconnected(const Uuid& id, const std::optional<Error>&) override {
        mailbox_->post([o = owner_, id] { o->onAirDisconnected(id); });
    }
    void radioValueNotified(const Uuid& id, const Uuid& service, const Uuid& characteristic,
                            const Bytes& value) override {
        mailbox_->post([o = owner_, id, service, characteristic, value] {
            o->onAirNotified(id, service, characteristic, value);
        });
    }

  private:
    // A plain pointer, used only inside posted work. The destructor empties the mailbox, and after
    // that a report is discarded before it can reach this pointer.
    BluezStandIn* const owner_;
    const std::shared_ptr<Mailbox> mailbox_;
};

BluezStandIn::BluezStandIn(vplatform::ble::SimulatedRadio& air, BluezStandInOptions options)
    : air_(air),
      options_(std::move(options)),
      loop_(std::make_unique<vplatform::ble::GioLoop>("sim.bluez")),
      mailbox_(std::make_shared<Mailbox>()),
      events_(std::make_shared<AirEvents>(this, mailbox_)),
      adapterPath_("/org/bluez/" + options_.adapterName) {
    // No lock is needed yet, since the radio is given events_ only when start() opens the port.
    // With the adapter name "hci0", the path made above is "/org/bluez/hci0".
    mailbox_->loop = loop_.get();
}

// The order matters. stop() first answers the open calls and closes the bus while the loop still
// runs, then the mailbox is emptied so that late reports go nowhere, and only then is the loop
// itself destroyed.
BluezStandIn::~BluezStandIn() {
    stop();
    {
        std::lock_guard lock(mailbox_->mutex);
        mailbox_->loop = nullptr;
    }
    loop_.reset();
}

// Everything is done on the loop, because GDBus delivers calls and signals to the main context of
// the thread that registered for them. Returns true only when the service name is ours. After a
// failure whatever was set up stays until stop(), which the destructor calls in any case.
bool BluezStandIn::start(std::string* why) {
    bool ok = false;
    loop_->runAndWait([&] {
        GError* error = nullptr;
        // A connection of its own rather than the shared one GDBus keeps per bus, so that stop()
        // can close it without cutting off other users in the process. The message bus flag makes
        // GDBus say Hello and receive a unique name.
        connection_ = g_dbus_connection_new_for_address_sync(
            options_.busAddress.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        if (!connection_) {
            if (why) *why = std::string("no connection to the bus: ") + (error ? error->message : "");
            if (error) g_error_free(error);
            return;
        }
        // With this flag on, GDBus would end the process by a signal when the bus goes away, and
        // the test along with it.
        g_dbus_connection_set_exit_on_close(connection_, FALSE);
        // Subscribes without an argument filter, so the changes of all names arrive;
        // onNameOwnerChanged picks out the clients that left.
        ownerWatch_ = g_dbus_connection_signal_subscribe(
            connection_, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
            "/org/freedesktop/DBus", nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &BluezStandIn::onNameOwnerChanged,
            this, nullptr);
        // The object tree and the radio are made ready before the service name is requested below.
        // A client that waits for the name to appear can then ask for the objects at once and find
        // them.
        registerObject("/", kObjectManager);
        port_ = air_.makeBackend();
        port_->open(events_);
        // The state at the start is read directly, as onAirState only reports a difference from
        // powered_.
        powered_ = air_.state() == ManagerState::PoweredOn;
        if (options_.withAdapter) publishAdapter();
        GVariant* reply = g_dbus_connection_call_sync(
            connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "RequestName", g_variant_new("(su)", options_.serviceName.c_str(), 4u /* do not queue */),
            G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
        if (!reply) {
            if (why) *why = std::string("the service name was refused: ") + (error ? error->message : "");
            if (error) g_error_free(error);
            return;
        }
        // The bus answers with a number: 1 means the name is now ours, while a name held by
        // someone else gives 3 because of the do-not-queue flag, and ok stays false.
        guint32 answer = 0;
        g_variant_get(reply, "(u)", &answer);
        g_variant_unref(reply);
        ok = answer == 1;  // the primary owner
        if (!ok && why) *why = "the service name is owned by another client";
    });
    return ok;
}

// May be called more than once, and after a failed start: without a connection there is nothing
// left to do. All of it runs on the loop, so no handler can be halfway through while the maps are
// emptied.
void BluezStandIn::stop() {
    if (!loop_) return;
    loop_->runAndWait([&] {
        if (!connection_) return;
        if (ownerWatch_) g_dbus_connection_signal_unsubscribe(connection_, ownerWatch_);
        ownerWatch_ = 0;
        // The port goes first, so that the radio starts nothing new while the objects are being
        // taken down. Posted steps that still run afterwards test port_ before using it.
        if (port_) port_->close();
        port_.reset();
        for (auto& [path, device] : devices_) {
            // Each held invocation is answered while the connection is still open; once it is
            // closed no reply could reach the client, which would wait until its own timeout.
            for (auto* call : device->connectCalls)
                returnFailed(call, "org.bluez.Error.Failed", "Service stopped");
            for (auto* call : device->waiting)
                returnFailed(call, "org.bluez.Error.Failed", "Service stopped");
            device->connectCalls.clear();
            device->waiting.clear();
        }
        // Objects are unregistered on the live connection, since the identifiers mean nothing
        // without it. No removal signals are sent: clients learn of the end by the service name
        // losing its owner.
        for (const auto& [key, id] : registrations_) g_dbus_connection_unregister_object(connection_, id);
        registrations_.clear();
        characteristics_.clear();
        services_.clear();
        devices_.clear();
        adapterPublished_ = false;
        // Closing the connection releases the name: clients see the service go.
        g_dbus_connection_close_sync(connection_, nullptr, nullptr);
        g_object_unref(connection_);
        connection_ = nullptr;
    });
}

// Makes a stable address from the last six bytes of the identifier, padding short ones with zeros
// in front. The two-byte identifier 18 0D becomes 00 00 00 00 18 0D, and with the two top bits set
// it reads C0:00:00:00:18:0D. Identifiers that agree in those six bytes share an address and so a
// device path.
std::string BluezStandIn::addressOf(const Uuid& emulated) const {
    Bytes d = emulated.data();
    while (d.size() < 6) d.insert(d.begin(), 0);
    Bytes last(d.end() - 6, d.end());
    last[0] |= 0xC0;  // a static random address, as such peripherals use
    // Seventeen characters for six pairs and five colons, plus the terminating zero.
    char text[18];
    std::snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", last[0], last[1], last[2], last[3],
                  last[4], last[5]);
    return text;
}

// Publishes a device without any discovery, as the service does for one it has paired with before.
// It does nothing when the adapter is absent or the radio does not know the peripheral, and a
// second call changes nothing.
void BluezStandIn::rememberDevice(const Uuid& emulated) {
    loop_->runAndWait([&] {
        if (!port_ || !adapterPublished_ || port_->knownPeripherals({emulated}).empty()) return;
        auto& device = ensureDevice(emulated);
        if (!device.paired) {
            device.paired = true;
            emitChanged(device.path, kDevice, {"Paired", "Bonded"});
        }
    });
}

// Counts clients with a running session rather than calls: a client that starts discovery twice
// counts once. The value is read on the loop, where it is also changed.
std::size_t BluezStandIn::discoverySessions() const {
    std::size_t n = 0;
    loop_->runAndWait([&] { n = sessions_.size(); });
    return n;
}

// Counts every StartDiscovery that was accepted, including a repeat by a client that already has a
// session, and does not go down when discovery stops.
std::size_t BluezStandIn::discoveryStarts() const {
    std::size_t n = 0;
    loop_->runAndWait([&] { n = starts_; });
    return n;
}

// The value is kept by identifier and not in the characteristic objects, which vanish with each
// connection. It therefore holds for later connections too, while characteristics published now
// signal the change at once.
void BluezStandIn::setMtu(const Uuid& emulated, std::uint16_t mtu) {
    loop_->runAndWait([&] {
        mtus_[emulated] = mtu;
        for (const auto& [path, c] : characteristics_) {
            auto device = devices_.find(c->devicePath);
            if (device != devices_.end() && device->second->emulated == emulated)
                emitChanged(path, kCharacteristic, {"MTU"});
        }
    });
}

// Must spell the path exactly as ensureDevice does, since tests look objects up by it. Colons are
// not allowed in object paths, so the address C0:00:00:00:18:0D ends the path as
// dev_C0_00_00_00_18_0D.
std::string BluezStandIn::devicePath(const Uuid& emulated) const {
    std::string path = adapterPath_ + "/dev_" + addressOf(emulated);
    std::replace(path.begin(), path.end(), ':', '_');
    return path;
}

// Gives an empty string while the characteristic is not published, which includes the whole time
// without a connection. If two services carry the same characteristic UUID, the last one met in
// the map is returned.
std::string BluezStandIn::characteristicPath(const Uuid& emulated, const Uuid& characteristic) const {
    const std::string device = devicePath(emulated);
    std::string found;
    loop_->runAndWait([&] {
        for (const auto& [path, c] : characteristics_)
            if (c->devicePath == device && c->uuid == characteristic) found = path;
    });
    return found;
}

// Lets a test send any signal, with its arguments in GVariant text form. Returns false when the
// text does not parse or the bus is not connected.
bool BluezStandIn::emitSignal(const std::string& path, const std::string& iface, const std::string& member,
                              const std::string& parameters) {
    bool sent = false;
    loop_->runAndWait([&] {
        GError* error = nullptr;
        GVariant* parsed = g_variant_parse(nullptr, parameters.c_str(), nullptr, nullptr, &error);
        if (!parsed) {
            g_error_free(error);
            return;
        }
        // A signal carries a tuple; anything else goes as the tuple of that one value.
        GVariant* body = g_variant_is_of_type(parsed, G_VARIANT_TYPE_TUPLE)
                             ? g_variant_ref(parsed)
                             : g_variant_ref_sink(g_variant_new_tuple(&parsed, 1));
        // The body holds a reference of its own by now, whether it is the parsed value itself or a
        // tuple around it, so the first reference can go.
        g_variant_unref(parsed);
        sent = connection_ && g_dbus_connection_emit_signal(connection_, nullptr, path.c_str(), iface.c_str(),
                                                            member.c_str(), body, nullptr);
        g_variant_unref(body);
    });
    return sent;
}

// Acts like pulling the adapter out: its devices go first, then the adapter, each with a removal
// signal. The bus name and the root object stay, so addAdapter can bring it back.
void BluezStandIn::removeAdapter() {
    loop_->runAndWait([&] { unpublishAdapter(); });
}

void BluezStandIn::addAdapter() {
    loop_->runAndWait([&] {
        if (connection_ && !adapterPublished_) publishAdapter();
    });
}

// ---- objects ----

bool BluezStandIn::registerObject(const std::string& path, const char* iface) {
    static const GDBusInterfaceVTable vtable = {
        &BluezStandIn::onMethodCall, &BluezStandIn::onGetProperty, &BluezStandIn::onSetProperty, {nullptr}};
    GDBusInterfaceInfo* info = g_dbus_node_info_lookup_interface(nodeInfo(), iface);
    const guint id =
        g_dbus_connection_register_object(connection_, path.c_str(), info, &vtable, this, nullptr, nullptr);
    // GDBus returns 0 when it refuses, for instance because the interface is already registered at
    // that path. Nothing is recorded then, so interfacesOf does not list it either.
    if (id == 0) return false;
    // The bar cannot occur in an object path, so the key can be split again without doubt, as
    // GetManagedObjects does.
    registrations_[path + "|" + iface] = id;
    return true;
}

// The comparison takes in the bar after the path. Without it, removing a device would also match
// the keys of the services beneath it, whose paths start with the same text.
void BluezStandIn::unregisterObject(const std::string& path) {
    for (auto it = registrations_.begin(); it != registrations_.end();) {
        if (it->first.compare(0, path.size() + 1, path + "|") == 0) {
            g_dbus_connection_unregister_object(connection_, it->second);
            it = registrations_.erase(it);
        } else {
            ++it;
        }
    }
}

// The one source of property values: single reads, the full object listing and change signals all
// come through here, so state has to be updated before a signal is sent. An unknown path or
// interface gives an empty dictionary. The result is a floating reference.
GVariant* BluezStandIn::propertiesOf(const std::string& path, const std::string& iface) const {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
    auto add = [&](const char* name, GVariant* value) { g_variant_builder_add(&b, "{sv}", name, value); };
    if (iface == kAdapter && path == adapterPath_) {
        add("Address", g_variant_new_string(options_.adapterAddress.c_str()));
        add("AddressType", g_variant_new_string("public"));
        add("Name", g_variant_new_string("vendamo-test"));
        add("Alias", g_variant_new_string("vendamo-test"));
        add("Class", g_variant_new_uint32(0));
        add("Powered", g_variant_new_boolean(powered_));
        add("Discoverable", g_variant_new_boolean(FALSE));
        add("Pairable", g_variant_new_boolean(FALSE));
        add("Discovering", g_variant_new_boolean(scanning_));
        add("UUIDs", stringsVariant({}));
        add("Roles", stringsVariant({"central", "peripheral"}));
    } else if (iface == kDevice) {
        auto it = devices_.find(path);
        if (it != devices_.end()) {
            const auto& d = *it->second;
            add("Address", g_variant_new_string(d.address.c_str()));
            add("AddressType", g_variant_new_string("random"));
            // Name, RSSI, TxPower and ManufacturerData are left out while unknown, not sent as
            // empty values. emitChanged relies on that to tell a property that changed from one
            // that has gone.
            if (d.name) add("Name", g_variant_new_string(d.name->c_str()));
            // Without a name the alias is the address with hyphens, such as C0-00-00-00-18-0D, so
            // Alias always has a value although Name may be missing.
            std::string alias = d.name.value_or(d.address);
            if (!d.name) std::replace(alias.begin(), alias.end(), ':', '-');
            add("Alias", g_variant_new_string(alias.c_str()));
            add("Paired", g_variant_new_boolean(d.paired));
            add("Bonded", g_variant_new_boolean(d.paired));
            add("Trusted", g_variant_new_boolean(FALSE));
            add("Blocked", g_variant_new_boolean(FALSE));
            add("LegacyPairing", g_variant_new_boolean(FALSE));
            if (d.rssi) add("RSSI", g_variant_new_int16(static_cast<gint16>(*d.rssi)));
            if (d.txPower) add("TxPower", g_variant_new_int16(static_cast<gint16>(*d.txPower)));
            add("Connected", g_variant_new_boolean(d.connected));
            std::vector<std::string> uuids;
            for (const auto& u : d.uuids) uuids.push_back(uuidText(u));
            add("UUIDs", stringsVariant(uuids));
            add("Adapter", g_variant_new_object_path(adapterPath_.c_str()));
            // Company identifier first, little-endian, then the data, as the advertisement carries it.
            if (d.manufacturerData && d.manufacturerData->size() >= 2) {
                // The bytes 34 12 AB give the key 0x1234 with the value AB. Data shorter than two
                // bytes holds no full identifier, so the property is left out.
                const auto& m = *d.manufacturerData;
                GVariantBuilder md;
                g_variant_builder_init(&md, G_VARIANT_TYPE("a{qv}"));
                g_variant_builder_add(&md, "{qv}", static_cast<guint16>(m[0] | (m[1] << 8)),
                                      bytesVariant(Bytes(m.begin() + 2, m.end())));
                add("ManufacturerData", g_variant_builder_end(&md));
            }
            add("ServicesResolved", g_variant_new_boolean(d.resolved));
        }
    } else if (iface == kService) {
        auto it = services_.find(path);
        if (it != services_.end()) {
            const auto& s = *it->second;
            add("UUID", g_variant_new_string(uuidText(s.uuid).c_str()));
            add("Device", g_variant_new_object_path(s.devicePath.c_str()));
            add("Primary", g_variant_new_boolean(s.primary));
            add("Includes", g_variant_new_objv(nullptr, 0));
            add("Handle", g_variant_new_uint16(s.handle));
        }
    } else if (iface == kCharacteristic) {
        auto it = characteristics_.find(path);
        if (it != characteristics_.end()) {
            const auto& c = *it->second;
            add("UUID", g_variant_new_string(uuidText(c.uuid).c_str()));
            add("Service", g_variant_new_object_path(c.servicePath.c_str()));
            add("Value", bytesVariant(c.value));
            add("Notifying", g_variant_new_boolean(c.notifying));
            add("Flags", stringsVariant(flagsOf(c.properties)));
            add("Handle", g_variant_new_uint16(c.handle));
            // Starts from the common value in the options and is replaced by the device's own, if
            // setMtu has stored one for its identifier.
            std::uint16_t mtu = options_.mtu;
            if (auto device = devices_.find(c.devicePath); device != devices_.end()) {
                if (auto own = mtus_.find(device->second->emulated); own != mtus_.end()) mtu = own->second;
            }
            add("MTU", g_variant_new_uint16(mtu));
        }
    }
    return g_variant_builder_end(&b);
}

// Lists just the interfaces that are registered at the path, so an object must be registered
// before it is announced. ObjectManager is not among the names tried, and the root path would give
// an empty result.
GVariant* BluezStandIn::interfacesOf(const std::string& path) const {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{sa{sv}}"));
    for (const char* iface : {kAdapter, kDevice, kService, kCharacteristic}) {
        if (registrations_.count(path + "|" + iface))
            g_variant_builder_add(&b, "{s@a{sv}}", iface, propertiesOf(path, iface));
    }
    return g_variant_builder_end(&b);
}

// Sends the present values of the named properties in one signal. A name that propertiesOf no
// longer supplies goes into the invalidated list instead: after discovery ends, RSSI is reported
// in that way. Without a connection it does nothing.
void BluezStandIn::emitChanged(const std::string& path, const char* iface,
                               const std::vector<std::string>& names) {
    if (!connection_) return;
    // propertiesOf returns a floating reference, which has to be claimed because the dictionary is
    // read several times before it is let go.
    GVariant* all = g_variant_ref_sink(propertiesOf(path, iface));
    GVariantBuilder changed, invalidated;
    g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_init(&invalidated, G_VARIANT_TYPE_STRING_ARRAY);
    for (const auto& name : names) {
        if (GVariant* value = g_variant_lookup_value(all, name.c_str(), nullptr)) {
            g_variant_builder_add(&changed, "{sv}", name.c_str(), value);
            g_variant_unref(value);
        } else {
            g_variant_builder_add(&invalidated, "s", name.c_str());
        }
    }
    g_variant_unref(all);
    g_dbus_connection_emit_signal(connection_, nullptr, path.c_str(), "org.freedesktop.DBus.Properties",
                                  "PropertiesChanged",
                                  g_variant_new("(sa{sv}as)", iface, &changed, &invalidated), nullptr);
}

// Comes from the root path, where the object manager lives, and not from the new object. The map
// entry and the registration must both exist by now, since the signal carries the properties they
// yield.
void BluezStandIn::emitAdded(const std::string& path) {
    g_dbus_connection_emit_signal(connection_, nullptr, "/", kObjectManager, "InterfacesAdded",
                                  g_variant_new("(o@a{sa{sv}})", path.c_str(), interfacesOf(path)), nullptr);
}

// The interface names are passed in because the object has usually been unregistered by now and
// could not be asked for them.
void BluezStandIn::emitRemoved(const std::string& path, const std::vector<std::string>& ifaces) {
    g_dbus_connection_emit_signal(connection_, nullptr, "/", kObjectManager, "InterfacesRemoved",
                                  g_variant_new("(o@as)", path.c_str(), stringsVariant(ifaces)), nullptr);
}

void BluezStandIn::publishAdapter() {
    if (!registerObject(adapterPath_, kAdapter)) return;
    // Set only after the registration succeeded; discovery reports, remembered devices and adapter
    // signals all depend on this flag.
    adapterPublished_ = true;
    emitAdded(adapterPath_);
}

void BluezStandIn::unpublishAdapter() {
    if (!adapterPublished_) return;
    // The paths are copied first because removeDevice erases from the map that would otherwise be
    // walked.
    std::vector<std::string> paths;
    for (const auto& [path, device] : devices_) paths.push_back(path);
    for (const auto& path : paths) removeDevice(path);
    // Ends the scan while the adapter still counts as published, so that clients hear Discovering
    // turn false before the object disappears.
    endDiscovery();
    sessions_.clear();
    filters_.clear();
    duplicatesWanted_.clear();
    unregisterObject(adapterPath_);
    adapterPublished_ = false;
    emitRemoved(adapterPath_, {kAdapter});
}

// Returns the device for an identifier, publishing it on first sight. It is announced with little
// more than its address; callers then fill in what they know and signal that as changes.
BluezStandIn::DeviceObj& BluezStandIn::ensureDevice(const Uuid& emulated) {
    const std::string address = addressOf(emulated);
    std::string path = adapterPath_ + "/dev_" + address;
    std::replace(path.begin(), path.end(), ':', '_');
    auto it = devices_.find(path);
    if (it != devices_.end()) return *it->second;
    auto device = std::make_unique<DeviceObj>();
    device->path = path;
    device->emulated = emulated;
    device->address = address;
    // Taken before the pointer moves into the map. The object itself stays where it is, so the
    // reference holds until removeDevice erases the entry.
    auto& ref = *device;
    devices_[path] = std::move(device);
    registerObject(path, kDevice);
    emitAdded(path);
    return ref;
}

void BluezStandIn::removeDevice(const std::string& path) {
    auto it = devices_.find(path);
    if (it == devices_.end()) return;
    // A live or pending link is ended first: this answers its open calls and removes the services
    // and characteristics, so no child outlives its device on the bus.
    if (it->second->connected || it->second->connecting) {
        if (port_) port_->cancelConnection(it->second->emulated);
        dropConnection(*it->second);
    }
    unregisterObject(path);
    devices_.erase(it);
    emitRemoved(path, {kDevice});
}

// ---- the radio's reports ----

void BluezStandIn::onAirState(ManagerState state) {
    // Only on and off are told apart here; any state other than PoweredOn counts as off. A report
    // that does not change this is ignored by the next line.
    const bool powered = state == ManagerState::PoweredOn;
    if (powered == powered_) return;
    powered_ = powered;
    if (adapterPublished_) emitChanged(adapterPath_, kAdapter, {"Powered"});
    if (powered) return;
    // The radio dropped every connection and scan; after the power, the service says so object by object.
    for (auto& [path, device] : devices_) {
        if (device->connected || device->connecting) dropConnection(*device);
    }
    endDiscovery();
    sessions_.clear();
    filters_.clear();
    duplicatesWanted_.clear();
}

void BluezStandIn::onAirDiscovered(const Uuid& id, const std::optional<std::string>& name,
                                   const vplatform::ble::AdvertisementData& advertisement, int rssi) {
    // A report that was already queued when the scan ended arrives here late and must not publish
    // a device or set an RSSI again.
    if (!scanning_ || !adapterPublished_) return;
    auto& device = ensureDevice(id);
    std::vector<std::string> changed;
    // True as soon as one session wants repeated data. Signals are broadcast, so the most
    // demanding client decides for all of them.
    const bool duplicates =
        std::any_of(sessions_.begin(), sessions_.end(), [](const auto& s) { return s.second; });
    // When duplicates are wanted, RSSI is signalled even if it is the same. Otherwise a peripheral
    // that repeats an identical advertisement would go quiet on the bus.
    if (device.rssi != rssi || duplicates) changed.emplace_back("RSSI");
    device.rssi = rssi;
    // An advertisement without a name leaves the known one in place, since names may come in only
    // some of the packets.
    if (name && device.name != name) {
        device.name = name;
        changed.emplace_back("Name");
        changed.emplace_back("Alias");
    }
    if (advertisement.serviceUUIDs) {
        // Service UUIDs are gathered over all advertisements and not replaced, so one that lists
        // fewer takes nothing away. Working on a copy shows whether anything was added.
        std::vector<Uuid> uuids = device.uuids;
        for (const auto& u : *advertisement.serviceUUIDs) {
            if (std::find(uuids.begin(), uuids.end(), u) == uuids.end()) uuids.push_back(u);
        }
        if (uuids != device.uuids) {
            device.uuids = uuids;
            changed.emplace_back("UUIDs");
        }
    }
    // Unlike name and UUIDs, this and the transmit power follow the latest advertisement. One that
    // lacks them clears the field, and the property is then reported as invalidated.
    if (advertisement.manufacturerData != device.manufacturerData) {
        device.manufacturerData = advertisement.manufacturerData;
        changed.emplace_back("ManufacturerData");
    }
    if (advertisement.txPowerLevel != device.txPower) {
        device.txPower = advertisement.txPowerLevel;
        changed.emplace_back("TxPower");
    }
    if (!changed.empty()) emitChanged(device.path, kDevice, changed);
}

void BluezStandIn::onAirConnected(const Uuid& id) {
    for (auto& [path, device] : devices_) {
        // The connecting flag has to be set, so a report for an attempt that was dropped meanwhile
        // has no effect.
        if (!(device->emulated == id) || !device->connecting) continue;
        device->connecting = false;
        device->connected = true;
        device->generation = ++generations_;
        // Clients see Connected change before their Connect call returns, because the signal is
        // sent first on the same connection. The services follow later, announced by
        // ServicesResolved.
        emitChanged(path, kDevice, {"Connected"});
        for (auto* call : device->connectCalls) g_dbus_method_invocation_return_value(call, nullptr);
        device->connectCalls.clear();
        resolveGatt(path, device->generation);
        return;
    }
}

// Connected was not yet true during the attempt, so the waiting caller gets an error and no
// property change is signalled.
void BluezStandIn::onAirConnectFailed(const Uuid& id, const Error& error) {
    for (auto& [path, device] : devices_) {
        if (!(device->emulated == id) || !device->connecting) continue;
        device->connecting = false;
        for (auto* call : device->connectCalls)
            returnFailed(call, "org.bluez.Error.Failed", error.localizedDescription.c_str());
        device->connectCalls.clear();
        return;
    }
}

void BluezStandIn::onAirDisconnected(const Uuid& id) {
    for (auto& [path, device] : devices_) {
        if (device->emulated == id && (device->connected || device->connecting)) dropConnection(*device);
    }
}

void BluezStandIn::onAirNotified(const Uuid& id, const Uuid& service, const Uuid& characteristic,
                                 const Bytes& value) {
    for (auto& [path, c] : characteristics_) {
        auto device = devices_.find(c->devicePath);
        if (device == devices_.end() || !(device->second->emulated == id)) continue;
        if (!(c->service == service) || !(c->uuid == characteristic)) continue;
        // Notifications reach clients as changes of the Value property. Each is signalled even if
        // the bytes are the same as before, so that repeated values are not lost.
        c->value = value;
        emitChanged(path, kCharacteristic, {"Value"});
        return;
    }
}

// The common end of a link or an attempt, whichever side caused it: it forgets the holders, fails
// the open calls, removes the attribute objects and signals the change. It does not tell the
// radio, so callers that end the link themselves cancel it there first.
void BluezStandIn::dropConnection(DeviceObj& device) {
    const bool wasConnected = device.connected;
    device.connected = false;
    device.connecting = false;
    device.holders.clear();
    // From here on, answers and service walks that began under the old number are recognised as
    // late and dropped.
    device.generation = ++generations_;
    for (auto* call : device.connectCalls)
        returnFailed(call, "org.bluez.Error.Failed", "le-connection-abort-by-local");
    device.connectCalls.clear();
    for (auto* call : device.waiting) returnFailed(call, "org.bluez.Error.Failed", "Not connected");
    device.waiting.clear();
    // Unbonded devices keep no GATT objects once the link is gone.
    std::vector<std::string> gone;
    for (const auto& [path, c] : characteristics_) {
        if (c->devicePath == device.path) gone.push_back(path);
    }
    // Characteristics go before their services, children before parents. The paths were gathered
    // in a pass of their own because the map changes while they are erased.
    for (const auto& path : gone) {
        unregisterObject(path);
        characteristics_.erase(path);
        emitRemoved(path, {kCharacteristic});
    }
    gone.clear();
    for (const auto& [path, s] : services_) {
        if (s->devicePath == device.path) gone.push_back(path);
    }
    for (const auto& path : gone) {
        unregisterObject(path);
        services_.erase(path);
        emitRemoved(path, {kService});
    }
    const bool wasResolved = std::exchange(device.resolved, false);
    // An attempt that did not get as far as a link was not shown as connected, so there is nothing
    // to take back. ServicesResolved is named only if it had been true.
    if (wasConnected) {
        std::vector<std::string> names = {"Connected"};
        if (wasResolved) names.emplace_back("ServicesResolved");
        emitChanged(device.path, kDevice, names);
    }
}

// Asks the radio for the services and then for the characteristics of each, and hands over the
// complete table. It carries the generation along, so a walk that outlives its connection ends in
// publishGatt without effect.
void BluezStandIn::resolveGatt(const std::string& devicePath, std::uint64_t generation) {
    auto it = devices_.find(devicePath);
    if (it == devices_.end() || !port_) return;
    const Uuid id = it->second->emulated;
    auto mailbox = mailbox_;
    port_->discoverServices(
        id, std::nullopt, [this, mailbox, devicePath, generation, id](std::vector<GattService> services) {
            mailbox->post([this, mailbox, devicePath, generation, id, services = std::move(services)] {
                if (!port_) return;
                // Each service's characteristics, asked one after the other; the table is published whole.
                auto table = std::make_shared<std::vector<GattService>>(services);
                // The step holds itself only weakly: the answer in flight keeps it alive, so a walk that
                // stops half-way (the port gone, an answer never given) leaves nothing behind.
                auto next = std::make_shared<std::function<void(std::size_t)>>();
                *next = [this, mailbox, devicePath, generation, id, table,
                         weak = std::weak_ptr<std::function<void(std::size_t)>>(next)](std::size_t i) {
                    // Index i runs one past the end: with two services the steps are 0 and 1, and
                    // step 2 publishes. A peripheral without services publishes at once and still
                    // becomes resolved.
                    if (i == table->size()) {
                        publishGatt(devicePath, generation, *table);
                        return;
                    }
                    // Turned into a strong reference that travels with the request, so that the
                    // function is still there when the answer calls it for the next service.
                    const auto self = weak.lock();
                    if (!port_ || !self) return;
                    port_->discoverCharacteristics(
                        id, (*table)[i].uuid, std::nullopt,
                        [mailbox, table, self, i](std::vector<vplatform::ble::GattCharacteristic> found) {
                            mailbox->post([table, self, i, found = std::move(found)] {
                                (*table)[i].characteristics = found;
                                (*self)(i + 1);
                            });
                        });
                };
                (*next)(0);
            });
        });
}

void BluezStandIn::publishGatt(const std::string& devicePath, std::uint64_t generation,
                               const std::vector<GattService>& table) {
    auto it = devices_.find(devicePath);
    // The link may have dropped, or dropped and come back, while the table was gathered. Only the
    // connection the walk began on may publish it; a newer one runs its own walk.
    if (it == devices_.end() || !it->second->connected || it->second->generation != generation) return;
    auto& device = *it->second;
    // Numbers run upward through the table: a service takes one, a characteristic three. A first
    // service with two characteristics gets 0010, 0011 and 0014, and the next service 0017. The
    // order of the table thus fixes the paths, which stay the same for an unchanged peripheral.
    std::uint16_t handle = 0x0010;
    char name[32];
    bool uuidsChanged = false;
    for (const auto& service : table) {
        auto s = std::make_unique<ServiceObj>();
        s->handle = handle++;
        std::snprintf(name, sizeof name, "/service%04x", s->handle);
        s->path = devicePath + name;
        s->devicePath = devicePath;
        s->uuid = service.uuid;
        s->primary = service.primary;
        // Copied out because the next line moves the object into the map.
        const std::string servicePath = s->path;
        services_[servicePath] = std::move(s);
        registerObject(servicePath, kService);
        emitAdded(servicePath);
        // Services found on the link join the advertised ones, so the UUIDs property grows but
        // does not repeat an entry.
        if (std::find(device.uuids.begin(), device.uuids.end(), service.uuid) == device.uuids.end()) {
            device.uuids.push_back(service.uuid);
            uuidsChanged = true;
        }
        for (const auto& characteristic : service.characteristics) {
            auto c = std::make_unique<CharObj>();
            c->handle = handle;
            handle = static_cast<std::uint16_t>(handle + 3);  // declaration, value, configuration
            std::snprintf(name, sizeof name, "/char%04x", c->handle);
            c->path = servicePath + name;
            c->servicePath = servicePath;
            c->devicePath = devicePath;
            c->service = service.uuid;
            c->uuid = characteristic.uuid;
            c->properties = characteristic.properties;
            const std::string charPath = c->path;
            characteristics_[charPath] = std::move(c);
            registerObject(charPath, kCharacteristic);
            emitAdded(charPath);
        }
    }
    // Set and signalled last. Clients take ServicesResolved as the sign that the tree is complete,
    // so all objects have to be announced before it.
    device.resolved = true;
    std::vector<std::string> names = {"ServicesResolved"};
    if (uuidsChanged) names.emplace_back("UUIDs");
    emitChanged(devicePath, kDevice, names);
}

// ---- discovery ----

void BluezStandIn::restartScan() {
    // Called whenever a session or a filter changes, to start the scan anew with the union of what
    // the clients want. If one asks for 180D and another for 180F, the radio gets both; if one has
    // no filter, it gets none at all.
    if (!port_) return;
    std::optional<std::vector<Uuid>> filter = std::vector<Uuid>{};
    for (const auto& [client, on] : sessions_) {
        auto f = filters_.find(client);
        if (f == filters_.end() || f->second.empty()) {
            filter.reset();  // one client without a filter hears everything
            break;
        }
        filter->insert(filter->end(), f->second.begin(), f->second.end());
    }
    // The radio reports every advertisement; the properties decide what is signalled.
    const bool started = port_->startScan(filter, vplatform::ble::ScanOptions{true});
    // Discovering is signalled only when the scan goes from off to on, not when a running one gets
    // a new filter.
    if (started && !scanning_) {
        scanning_ = true;
        emitChanged(adapterPath_, kAdapter, {"Discovering"});
    }
}

void BluezStandIn::endDiscovery() {
    // Callers may come here whether or not a scan runs. The flag is cleared before the signal
    // below, since the signal reads the property from it.
    if (!scanning_) return;
    if (port_) port_->stopScan();
    scanning_ = false;
    if (adapterPublished_) emitChanged(adapterPath_, kAdapter, {"Discovering"});
    // A device's RSSI is only known while discovering.
    for (auto& [path, device] : devices_) {
        if (!device->rssi) continue;
        device->rssi.reset();
        emitChanged(path, kDevice, {"RSSI"});
    }
}

// ---- methods ----

void BluezStandIn::onMethodCall(GDBusConnection*, const char* sender, const char* path, const char* iface,
                                const char* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                                void* raw) {
    // The pointer is the one given to GDBus at registration. GDBus refuses methods and argument
    // types that the XML does not declare before calling this, so the handlers can unpack their
    // parameters without checking them.
    auto* self = static_cast<BluezStandIn*>(raw);
    const std::string name = iface;
    if (name == kObjectManager) {
        self->handleObjectManager(method, invocation);
    } else if (name == kAdapter) {
        // The sender is the client's unique bus name and serves as the key for its session, filter
        // and hold on a connection, which clientGone later clears by the same name.
        self->handleAdapter(method, parameters, sender ? sender : "", invocation);
    } else if (name == kDevice) {
        self->handleDevice(path, method, sender ? sender : "", invocation);
    } else if (name == kCharacteristic) {
        self->handleCharacteristic(path, method, parameters, invocation);
    } else {
        returnFailed(invocation, "org.bluez.Error.NotSupported", "Operation is not supported");
    }
}

GVariant* BluezStandIn::onGetProperty(GDBusConnection*, const char*, const char* path, const char* iface,
                                      const char* property, GError** error, void* raw) {
    auto* self = static_cast<BluezStandIn*>(raw);
    // Builds the whole dictionary to pick one value from it, so a single read cannot differ from
    // the full listing.
    GVariant* all = g_variant_ref_sink(self->propertiesOf(path, iface));
    GVariant* value = g_variant_lookup_value(all, property, nullptr);
    g_variant_unref(all);
    // Reached for the optional properties too: reading RSSI while no discovery runs gives this
    // error and not a zero.
    if (!value)
        g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "No such property '%s'", property);
    return value;
}

int BluezStandIn::onSetProperty(GDBusConnection*, const char*, const char* path, const char* iface,
                                const char* property, GVariant* value, GError** error, void* raw) {
    auto* self = static_cast<BluezStandIn*>(raw);
    // The adapter's power is the one property that can be set. Others that the XML declares
    // writable, such as Alias or Trusted, get the error below.
    if (std::string(iface) == kAdapter && std::string(property) == "Powered" && path == self->adapterPath_) {
        // The switch is the radio's: its report comes back as the property's change.
        self->air_.setState(g_variant_get_boolean(value) ? ManagerState::PoweredOn
                                                         : ManagerState::PoweredOff);
        return TRUE;
    }
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_PROPERTY_READ_ONLY, "Property '%s' cannot be set here",
                property);
    return FALSE;
}

void BluezStandIn::onNameOwnerChanged(GDBusConnection*, const char*, const char*, const char*, const char*,
                                      GVariant* parameters, void* raw) {
    // The three strings are borrowed from the parameters and are valid only while this callback
    // runs.
    const gchar* name = nullptr;
    const gchar* oldOwner = nullptr;
    const gchar* newOwner = nullptr;
    g_variant_get(parameters, "(&s&s&s)", &name, &oldOwner, &newOwner);
    // A client's own unique name losing its owner: the client has left the bus.
    if (name[0] == ':' && newOwner[0] == '\0') static_cast<BluezStandIn*>(raw)->clientGone(name);
}

// Does for a client that left the bus what it would have done by StopDiscovery and Disconnect, so
// that a crashed client does not keep a scan or a link alive.
void BluezStandIn::clientGone(const std::string& client) {
    filters_.erase(client);
    duplicatesWanted_.erase(client);
    // The scan is touched only if the client had a session. The remaining sessions are then
    // scanned for without its filter.
    if (sessions_.erase(client)) {
        if (sessions_.empty()) {
            endDiscovery();
        } else {
            restartScan();
        }
    }
    // A connection other clients still use stays, as the service keeps one link per device.
    for (auto& [path, device] : devices_) {
        // Goes on only if this client held the link and was the last to do so. With holders :1.5
        // and :1.7, the departure of :1.5 changes nothing, and that of :1.7 then ends the
        // connection.
        if (!device->holders.erase(client) || !device->holders.empty()) continue;
        if (!(device->connected || device->connecting)) continue;
        if (port_) port_->cancelConnection(device->emulated);
        dropConnection(*device);
    }
}

void BluezStandIn::handleObjectManager(const std::string& method, GDBusMethodInvocation* invocation) {
    if (method != "GetManagedObjects") {
        returnFailed(invocation, "org.freedesktop.DBus.Error.UnknownMethod", "Unknown method");
        return;
    }
    // The set names each path once and sorts them, which puts an adapter before its devices and a
    // service before its characteristics.
    std::set<std::string> paths;
    for (const auto& [key, id] : registrations_) {
        const std::string path = key.substr(0, key.find('|'));
        // The root carries only the object manager itself and is not one of the managed objects.
        if (path != "/") paths.insert(path);
    }
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{oa{sa{sv}}}"));
    for (const auto& path : paths)
        g_variant_builder_add(&b, "{o@a{sa{sv}}}", path.c_str(), interfacesOf(path));
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(a{oa{sa{sv}}})", &b));
}

void BluezStandIn::handleAdapter(const std::string& method, GVariant* parameters, const std::string& sender,
                                 GDBusMethodInvocation* invocation) {
    if (method == "StartDiscovery") {
        if (!powered_) {
            returnFailed(invocation, "org.bluez.Error.NotReady", "Resource Not Ready");
            return;
        }
        // A client that starts again keeps its session; the scan is renewed and the call succeeds.
        // Without a filter set beforehand, duplicates count as wanted.
        if (!sessions_.count(sender)) {
            auto wanted = duplicatesWanted_.find(sender);
            sessions_[sender] = wanted == duplicatesWanted_.end() || wanted->second;
        }
        restartScan();
        ++starts_;
        g_dbus_method_invocation_return_value(invocation, nullptr);
    } else if (method == "StopDiscovery") {
        if (!sessions_.erase(sender)) {
            returnFailed(invocation, "org.bluez.Error.Failed", "No discovery started");
            return;
        }
        // The filter ends with the session, so a client that wants the same one again must set it
        // before its next StartDiscovery.
        filters_.erase(sender);
        duplicatesWanted_.erase(sender);
        if (sessions_.empty()) {
            endDiscovery();
        } else {
            restartScan();
        }
        g_dbus_method_invocation_return_value(invocation, nullptr);
    } else if (method == "SetDiscoveryFilter") {
        GVariant* filter = g_variant_get_child_value(parameters, 0);
        std::vector<Uuid> uuids;
        bool duplicates = true;
        // Each call replaces the client's filter as a whole. UUIDs and DuplicateData are the keys
        // that are read; if the first is missing, the list stays empty and restartScan takes that
        // as no filter.
        if (GVariant* list = g_variant_lookup_value(filter, "UUIDs", G_VARIANT_TYPE_STRING_ARRAY)) {
            GVariantIter iter;
            g_variant_iter_init(&iter, list);
            const gchar* text = nullptr;
            while (g_variant_iter_next(&iter, "&s", &text)) {
                // Text that cannot be read as a UUID is skipped without an error to the client.
                if (auto uuid = Uuid::fromString(text)) uuids.push_back(*uuid);
            }
            g_variant_unref(list);
        }
        if (GVariant* d = g_variant_lookup_value(filter, "DuplicateData", G_VARIANT_TYPE_BOOLEAN)) {
            duplicates = g_variant_get_boolean(d);
            g_variant_unref(d);
        }
        g_variant_unref(filter);
        // Kept for the client's session, now or when it starts one.
        filters_[sender] = uuids;
        duplicatesWanted_[sender] = duplicates;
        // A client without a session only has its filter stored; for one that is discovering, it
        // takes effect straight away.
        if (sessions_.count(sender)) {
            sessions_[sender] = duplicates;
            if (scanning_) restartScan();
        }
        g_dbus_method_invocation_return_value(invocation, nullptr);
    } else if (method == "GetDiscoveryFilters") {
        g_dbus_method_invocation_return_value(
            invocation, g_variant_new("(@as)", stringsVariant({"UUIDs", "RSSI", "Pathloss", "Transport",
                                                               "DuplicateData"})));
    } else if (method == "RemoveDevice") {
        // Borrowed from the parameters, which belong to the invocation, so it must be used before
        // the call is answered.
        const gchar* device = nullptr;
        g_variant_get(parameters, "(&o)", &device);
        if (!devices_.count(device)) {
            returnFailed(invocation, "org.bluez.Error.DoesNotExist", "Does Not Exist");
            return;
        }
        removeDevice(device);
        g_dbus_method_invocation_return_value(invocation, nullptr);
    } else {
        returnFailed(invocation, "org.bluez.Error.NotSupported", "Operation is not supported");
    }
}

void BluezStandIn::handleDevice(const std::string& path, const std::string& method, const std::string& sender,
                                GDBusMethodInvocation* invocation) {
    auto it = devices_.find(path);
    if (it == devices_.end()) {
        returnFailed(invocation, "org.bluez.Error.DoesNotExist", "Does Not Exist");
        return;
    }
    auto& device = *it->second;
    if (method == "Connect") {
        // Connect has five outcomes, tested in this order: no power, a link that exists and is
        // shared, an attempt under way, a refusal by the radio, and a new attempt. Only the last
        // leaves the call open, to be answered by the radio's report.
        if (!powered_) {
            returnFailed(invocation, "org.bluez.Error.NotReady", "Resource Not Ready");
        } else if (device.connected) {
            device.holders.insert(sender);
            g_dbus_method_invocation_return_value(invocation, nullptr);  // a link to the device exists
        } else if (device.connecting) {
            device.holders.insert(sender);  // it waits for the connection under way, as its own
            returnFailed(invocation, "org.bluez.Error.InProgress", "In Progress");
        } else if (!port_ || !port_->connect(device.emulated)) {
            returnFailed(invocation, "org.bluez.Error.Failed", "le-connection-abort-by-local");
        } else {
            device.connecting = true;
            device.holders.insert(sender);
            device.connectCalls.push_back(invocation);
        }
    } else if (method == "Disconnect") {
        // Ends the link for every client that holds it, not just for the caller. It succeeds
        // without a link too, where dropConnection finds nothing to take down.
        if ((device.connected || device.connecting) && port_) port_->cancelConnection(device.emulated);
        dropConnection(device);
        g_dbus_method_invocation_return_value(invocation, nullptr);
    } else {
        returnFailed(invocation, "org.bluez.Error.NotSupported", "Operation is not supported");
    }
}

void BluezStandIn::handleCharacteristic(const std::string& path, const std::string& method,
                                        GVariant* parameters, GDBusMethodInvocation* invocation) {
    auto it = characteristics_.find(path);
    if (it == characteristics_.end()) {
        returnFailed(invocation, "org.bluez.Error.DoesNotExist", "Does Not Exist");
        return;
    }
    auto& c = *it->second;
    // The device must exist: characteristics are published only on a connected device, and
    // dropConnection removes them before the device itself can be erased.
    auto& device = *devices_.at(c.devicePath);
    if (!device.connected || !port_) {
        returnFailed(invocation, "org.bluez.Error.Failed", "Not connected");
        return;
    }
    const CharacteristicRef at{c.service, c.uuid, c.properties};
    // The generation and the path are copied because the answer comes later, when the references
    // taken above may no longer be valid.
    const std::uint64_t generation = device.generation;
    const std::string devicePath = c.devicePath;
    auto mailbox = mailbox_;
    // An answer counts only while the connection it was asked on lasts; else the drop answered it.
    auto answer = [this, devicePath, generation, invocation](std::function<void()> reply) {
        // The invocation may have been answered and given up by dropConnection in the meantime. It
        // is therefore only compared with the waiting list, and used only if it is still there;
        // erasing it first keeps a second reply from being sent.
        auto d = devices_.find(devicePath);
        if (d == devices_.end() || d->second->generation != generation) return;
        auto& waiting = d->second->waiting;
        auto w = std::find(waiting.begin(), waiting.end(), invocation);
        if (w == waiting.end()) return;
        waiting.erase(w);
        reply();
    };
    if (method == "ReadValue") {
        // Entered before the radio is asked, so that a drop of the connection at any later moment
        // finds the call and fails it.
        device.waiting.push_back(invocation);
        port_->readValue(device.emulated, at,
                         [mailbox, answer, path, invocation, this](Bytes value, std::optional<Error> error) {
                             mailbox->post([answer, path, invocation, this, value = std::move(value), error] {
                                 answer([&] {
                                     if (error) {
                                         returnAttError(invocation, *error);
                                         return;
                                     }
                                     // Looked up again by path because the object found above may
                                     // have been removed while the radio was reading. The Value
                                     // signal goes out before the reply.
                                     if (auto c = characteristics_.find(path); c != characteristics_.end()) {
                                         c->second->value = value;
                                         emitChanged(path, kCharacteristic, {"Value"});
                                     }
                                     g_dbus_method_invocation_return_value(
                                         invocation, g_variant_new("(@ay)", bytesVariant(value)));
                                 });
                             });
                         });
    } else if (method == "WriteValue") {
        GVariant* bytes = g_variant_get_child_value(parameters, 0);
        gsize n = 0;
        const auto* data = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(bytes, &n, 1));
        // Copied while the variant is still held, since the data pointer is valid only as long as
        // the variant is.
        const Bytes value(data, data + n);
        g_variant_unref(bytes);
        GVariant* options = g_variant_get_child_value(parameters, 1);
        // The type used when the client names none: a characteristic that offers acknowledged
        // writes gets a request, one with only write-without-response a command. A "type" option
        // overrides this.
        std::string type =
            (c.properties & vplatform::ble::CharacteristicPropertyWrite) ? "request" : "command";
        if (GVariant* t = g_variant_lookup_value(options, "type", G_VARIANT_TYPE_STRING)) {
            type = g_variant_get_string(t, nullptr);
            g_variant_unref(t);
        }
        g_variant_unref(options);
        if (type == "command") {
            if (!(c.properties & vplatform::ble::CharacteristicPropertyWriteWithoutResponse)) {
                returnFailed(invocation, "org.bluez.Error.NotSupported", "Operation is not supported");
                return;
            }
            // The call is answered at once, without waiting for the radio, and its result is
            // ignored: a command has no acknowledgement that could carry an error. For that reason
            // it does not enter the waiting list.
            port_->writeValue(device.emulated, at, value, CharacteristicWriteType::WithoutResponse,
                              [](auto) {});
            g_dbus_method_invocation_return_value(invocation, nullptr);
            return;
        }
        // Any type other than "command" is sent as an acknowledged write, and the client hears the
        // peripheral's own answer, including an ATT error.
        device.waiting.push_back(invocation);
        port_->writeValue(device.emulated, at, value, CharacteristicWriteType::WithResponse,
                          [mailbox, answer, invocation](std::optional<Error> error) {
                              mailbox->post([answer, invocation, error] {
                                  answer([&] {
                                      if (error) {
                                          returnAttError(invocation, *error);
                                      } else {
                                          g_dbus_method_invocation_return_value(invocation, nullptr);
                                      }
                                  });
                              });
                          });
    } else if (method == "StartNotify" || method == "StopNotify") {
        const bool enable = method == "StartNotify";
        // The two ends are not alike: stopping what was not started is an error, while starting
        // twice succeeds at once without asking the radio again.
        if (!enable && !c.notifying) {
            returnFailed(invocation, "org.bluez.Error.Failed", "No notify session started");
            return;
        }
        if (enable && c.notifying) {
            g_dbus_method_invocation_return_value(invocation, nullptr);
            return;
        }
        device.waiting.push_back(invocation);
        port_->setNotifyValue(device.emulated, at, enable,
                              [mailbox, answer, invocation, path, enable, this](std::optional<Error> error) {
                                  mailbox->post([answer, invocation, path, enable, error, this] {
                                      answer([&] {
                                          if (error) {
                                              returnAttError(invocation, *error);
                                              return;
                                          }
                                          if (auto c = characteristics_.find(path);
                                              c != characteristics_.end()) {
                                              // Changed only after the radio has confirmed, so a
                                              // refused request leaves both the flag and the
                                              // property as they were.
                                              c->second->notifying = enable;
                                              emitChanged(path, kCharacteristic, {"Notifying"});
                                          }
                                          g_dbus_method_invocation_return_value(invocation, nullptr);
                                      });
                                  });
                              });
    } else {
        returnFailed(invocation, "org.bluez.Error.NotSupported", "Operation is not supported");
    }
}

}  // namespace sim
