/*
 * Drives Bluetooth LE for one central through the objects BlueZ publishes on D-Bus. Requests to
 * the service are posted to a GLib loop shared by the backends, where D-Bus calls are made and
 * their replies and signals arrive. Signals update a mirror of the service's objects, kept under a
 * mutex, from which the adapter state, devices and GATT tables are derived. Opening subscribes to
 * signals, watches the service's name, lists its objects and picks an adapter before a usable
 * state is reported. Each connection request carries a generation number, so that answers meant
 * for an earlier connection are dropped.
 */
#include <gio/gio.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/ble/bluez_backend.h"
#include "platform/ble/gio_loop.h"
#include "platform/core/log.h"

namespace vplatform::ble {
namespace {

constexpr const char* kBluezTag = "ble.bluez";
constexpr const char* kAdapter = "org.bluez.Adapter1";
constexpr const char* kDevice = "org.bluez.Device1";
constexpr const char* kService = "org.bluez.GattService1";
constexpr const char* kCharacteristic = "org.bluez.GattCharacteristic1";
constexpr const char* kObjectManager = "org.freedesktop.DBus.ObjectManager";
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";
// Long writes reach the attribute's longest value; a write without response fits one packet.
constexpr std::size_t kBluezLongestWrite = 512;
// The attribute protocol's MTU on LE before any exchange; with the header below it leaves 20 bytes
// of payload.
constexpr std::uint16_t kDefaultMtu = 23;
// One opcode byte and two bytes of attribute handle precede the value in a write.
constexpr std::size_t kAttHeader = 3;
constexpr auto kFirstStateWait = std::chrono::seconds(5);

// One reference to a GVariant, sunk on adoption.
class VariantRef {
  public:
    VariantRef() = default;
    explicit VariantRef(GVariant* v) : v_(v ? g_variant_ref_sink(v) : nullptr) {}
    VariantRef(const VariantRef& o) : v_(o.v_ ? g_variant_ref(o.v_) : nullptr) {}
    VariantRef(VariantRef&& o) noexcept : v_(std::exchange(o.v_, nullptr)) {}
    // Taking the argument by value serves both copying and moving: the swap leaves the old
    // reference in the argument, whose destructor releases it. Assigning a reference to itself
    // therefore works too.
    VariantRef& operator=(VariantRef o) noexcept {
        std::swap(v_, o.v_);
        return *this;
    }
    ~VariantRef() {
        if (v_) g_variant_unref(v_);
    }
    GVariant* get() const { return v_; }
    explicit operator bool() const { return v_ != nullptr; }

  private:
    GVariant* v_ = nullptr;
};

using Properties = std::map<std::string, VariantRef>;
using Interfaces = std::map<std::string, Properties>;

struct ErrorFree {
    void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

// Accepts exactly six hex pairs with colons between them, in either letter case; 17 is 12 digits
// and 5 colons. Pair i starts at i * 3 and its separator stands just before it, so pair 1 starts
// at 3 and its colon is at 2. The digits 'A' and '5' give 10 * 16 + 5 = 165.
std::optional<std::array<std::uint8_t, 6>> parseAddress(std::string_view text) {
    if (text.size() != 17) return std::nullopt;
    std::array<std::uint8_t, 6> out{};
    for (std::size_t i = 0; i < 6; ++i) {
        if (i > 0 && text[i * 3 - 1] != ':') return std::nullopt;
        unsigned value = 0;
        for (std::size_t k = 0; k < 2; ++k) {
            const char c = text[i * 3 + k];
            unsigned digit = 0;
            if (c >= '0' && c <= '9') {
                digit = static_cast<unsigned>(c - '0');
            } else if (c >= 'a' && c <= 'f') {
                digit = static_cast<unsigned>(c - 'a' + 10);
            } else if (c >= 'A' && c <= 'F') {
                digit = static_cast<unsigned>(c - 'A' + 10);
            } else {
                return std::nullopt;
            }
            value = value * 16 + digit;
        }
        out[i] = static_cast<std::uint8_t>(value);
    }
    return out;
}

// BlueZ writes UUIDs in their 128-bit form; a short one is put on the Bluetooth base.
std::string fullUuidText(const Uuid& uuid) {
    const Bytes& d = uuid.data();
    if (d.size() == 16) return uuid.UUIDString();
    // The text is 36 characters and a terminator. The bytes 18 0D become
    // "0000180D-0000-1000-8000-00805F9B34FB".
    char text[40];
    if (d.size() == 2) {
        std::snprintf(text, sizeof text, "0000%02X%02X-0000-1000-8000-00805F9B34FB", d[0], d[1]);
    } else {
        std::snprintf(text, sizeof text, "%02X%02X%02X%02X-0000-1000-8000-00805F9B34FB", d[0], d[1], d[2],
                      d[3]);
    }
    return text;
}

// This and the readers below check the type before reading, because GLib's getters demand a value
// of their own type. An absent property and one of another type both come back as nothing.
std::optional<std::string> stringOf(const Properties& props, const char* name) {
    auto it = props.find(name);
    if (it == props.end() || !g_variant_is_of_type(it->second.get(), G_VARIANT_TYPE_STRING))
        return std::nullopt;
    return std::string(g_variant_get_string(it->second.get(), nullptr));
}

// An object path is a D-Bus type of its own, so a property holding a plain string is not accepted
// here even if its text looks like a path.
std::optional<std::string> pathOf(const Properties& props, const char* name) {
    auto it = props.find(name);
    if (it == props.end() || !g_variant_is_of_type(it->second.get(), G_VARIANT_TYPE_OBJECT_PATH))
        return std::nullopt;
    return std::string(g_variant_get_string(it->second.get(), nullptr));
}

// Absent, of another type and false all read as false. Code that must tell a missing property from
// a false one has to look in the map itself.
bool boolOf(const Properties& props, const char* name) {
    auto it = props.find(name);
    return it != props.end() && g_variant_is_of_type(it->second.get(), G_VARIANT_TYPE_BOOLEAN) &&
           g_variant_get_boolean(it->second.get());
}

std::optional<int> int16Of(const Properties& props, const char* name) {
    auto it = props.find(name);
    if (it == props.end() || !g_variant_is_of_type(it->second.get(), G_VARIANT_TYPE_INT16))
        return std::nullopt;
    return g_variant_get_int16(it->second.get());
}

std::optional<std::uint16_t> uint16Of(const Properties& props, const char* name) {
    auto it = props.find(name);
    if (it == props.end() || !g_variant_is_of_type(it->second.get(), G_VARIANT_TYPE_UINT16))
        return std::nullopt;
    return g_variant_get_uint16(it->second.get());
}

std::vector<std::string> stringsOf(const Properties& props, const char* name) {
    std::vector<std::string> out;
    auto it = props.find(name);
    if (it == props.end() || !g_variant_is_of_type(it->second.get(), G_VARIANT_TYPE_STRING_ARRAY)) return out;
    GVariantIter iter;
    g_variant_iter_init(&iter, it->second.get());
    // The "&s" format lends a pointer into the array, so each text is copied while the array is
    // alive.
    const gchar* s = nullptr;
    while (g_variant_iter_next(&iter, "&s", &s)) out.emplace_back(s);
    return out;
}

// Expects an array of single bytes, which callers check or request beforehand. An empty array has
// a count of 0 and gives empty Bytes.
Bytes bytesOf(GVariant* v) {
    gsize n = 0;
    const auto* data = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(v, &n, 1));
    return Bytes(data, data + n);
}

std::vector<Uuid> uuidsOf(const Properties& props, const char* name) {
    std::vector<Uuid> out;
    // Texts that do not parse as UUIDs are skipped, so the result can be shorter than the
    // property's list.
    for (const auto& text : stringsOf(props, name)) {
        if (auto uuid = Uuid::fromString(text)) out.push_back(*uuid);
    }
    return out;
}

// CoreBluetooth's form of manufacturer data: the company identifier, little-endian, then the data.
std::optional<Bytes> manufacturerDataOf(const Properties& props) {
    auto it = props.find("ManufacturerData");
    if (it == props.end() || !g_variant_is_of_type(it->second.get(), G_VARIANT_TYPE("a{qv}")))
        return std::nullopt;
    GVariantIter iter;
    g_variant_iter_init(&iter, it->second.get());
    guint16 company = 0;
    GVariant* value = nullptr;
    std::optional<Bytes> out;
    while (g_variant_iter_next(&iter, "{qv}", &company, &value)) {
        VariantRef held(value);
        // The first entry holding a byte array wins; later entries and those of other types are
        // passed over. Company 0x1234 with data 01 02 gives 34 12 01 02.
        if (out || !g_variant_is_of_type(value, G_VARIANT_TYPE_BYTESTRING)) continue;
        Bytes bytes{static_cast<std::uint8_t>(company & 0xFF), static_cast<std::uint8_t>(company >> 8)};
        const Bytes data = bytesOf(value);
        bytes.insert(bytes.end(), data.begin(), data.end());
        out = std::move(bytes);
    }
    return out;
}

// The signals a central takes from the service, with the parameters each carries. A signal of another
// shape is logged and dropped before anything of it is read.
struct SignalShape {
    const char* iface;
    const char* member;
    const char* type;
};
constexpr SignalShape kSignalShapes[] = {
    {kObjectManager, "InterfacesAdded", "(oa{sa{sv}})"},
    {kObjectManager, "InterfacesRemoved", "(oas)"},
    {kProperties, "PropertiesChanged", "(sa{sv}as)"},
};

// The properties a central reads, with the type the service gives each. A value of another type is
// dropped as it arrives, so that it never reads as some other state ("Connected" as text is not a
// disconnection, "Powered" as text not a radio switched off).
struct PropertyType {
    const char* iface;
    const char* name;
    const char* type;
};
constexpr PropertyType kPropertyTypes[] = {
    {kAdapter, "Address", "s"},
    {kAdapter, "Powered", "b"},
    {kAdapter, "Discovering", "b"},
    {kDevice, "Address", "s"},
    {kDevice, "Adapter", "o"},
    {kDevice, "Name", "s"},
    {kDevice, "RSSI", "n"},
    {kDevice, "TxPower", "n"},
    {kDevice, "Connected", "b"},
    {kDevice, "ServicesResolved", "b"},
    {kDevice, "UUIDs", "as"},
    {kDevice, "ManufacturerData", "a{qv}"},
    {kService, "UUID", "s"},
    {kService, "Device", "o"},
    {kService, "Primary", "b"},
    {kCharacteristic, "UUID", "s"},
    {kCharacteristic, "Service", "o"},
    {kCharacteristic, "Flags", "as"},
    {kCharacteristic, "MTU", "q"},
    {kCharacteristic, "Value", "ay"},
};

// Why a property's value is not kept: a central reads it, and it is of another type. Nothing for a
// value of its type, or of a property no central reads.
std::optional<std::string> wrongType(std::string_view iface, std::string_view name, GVariant* value) {
    // Each pair of interface and name stands once in the table, so the first match decides.
    // "Connected" sent as a string finds its row, fails the test against "b" and yields a message
    // naming both types.
    for (const auto& p : kPropertyTypes) {
        if (iface != p.iface || name != p.name) continue;
        if (g_variant_is_of_type(value, G_VARIANT_TYPE(p.type))) return std::nullopt;
        return "the Bluetooth service gave " + std::string(iface) + "." + std::string(name) + " as \"" +
               g_variant_get_type_string(value) + "\", not \"" + p.type + "\": dropped";
    }
    return std::nullopt;
}

// Logged once the model's lock is let go: a log sink is the host's code.
void logDropped(const std::vector<std::string>& dropped) {
    for (const auto& line : dropped) log(LogLevel::Warning, kBluezTag, line);
}

// The loop's tables are constants with nothing to destroy: the loop may run while statics are being
// destroyed at exit, before it is stopped.
struct FlagProperty {
    std::string_view flag;
    unsigned property;
};
constexpr FlagProperty kFlags[] = {
    {"broadcast", CharacteristicPropertyBroadcast},
    {"read", CharacteristicPropertyRead},
    {"write-without-response", CharacteristicPropertyWriteWithoutResponse},
    {"write", CharacteristicPropertyWrite},
    {"notify", CharacteristicPropertyNotify},
    {"indicate", CharacteristicPropertyIndicate},
};

// The device properties that an advertisement carries.
constexpr std::string_view kAdvertised[] = {"RSSI", "ManufacturerData", "Name", "UUIDs", "TxPower"};

unsigned propertiesOfFlags(const std::vector<std::string>& flags) {
    unsigned out = 0;
    // The flags combine as bits: "read" and "notify" give 0x02 | 0x10 = 0x12. A flag missing from
    // the table adds nothing.
    for (const auto& flag : flags) {
        for (const auto& known : kFlags) {
            if (flag == known.flag) out |= known.property;
        }
    }
    return out;
}

// Which request an error answers: BlueZ names a refused read and a refused write alike.
enum class Request { Read, Write, Notify };

// Maps a failed call to the error a client sees, in order of precision: first the error names
// BlueZ defines, then an attribute protocol code in the message, and last a general error with
// whatever text there is.
Error errorOf(const GError* error, Request request) {
    std::string name;
    // An error raised on this side, such as a timeout, has no remote name. The name then stays
    // empty and none of the comparisons below match.
    if (gchar* remote = g_dbus_error_get_remote_error(error)) {
        name = remote;
        g_free(remote);
    }
    // Stripping the "GDBus.Error:" prefix edits the message in place, so it is done on a copy; the
    // caller's error is const and the bare text is needed for the parsing below.
    ErrorPtr copy(g_error_copy(error));
    g_dbus_error_strip_remote_error(copy.get());
    const std::string message = copy->message ? copy->message : "";
    if (name == "org.bluez.Error.NotPermitted") {
        // A refused notification request takes the write error, as there are only these two
        // answers here.
        return request == Request::Read
                   ? Error(CBATTErrorDomain, CBATTErrorReadNotPermitted, "Reading is not permitted.")
                   : Error(CBATTErrorDomain, CBATTErrorWriteNotPermitted, "Writing is not permitted.");
    }
    if (name == "org.bluez.Error.NotSupported")
        return Error(CBATTErrorDomain, CBATTErrorRequestNotSupported, "The request is not supported.");
    if (name == "org.bluez.Error.InvalidValueLength")
        return Error(CBATTErrorDomain, CBATTErrorInvalidAttributeValueLength,
                     "The value's length is invalid.");
    if (name == "org.bluez.Error.NotConnected")
        return Error(CBErrorDomain, CBErrorNotConnected, "The device is not connected.");
    // "Operation failed with ATT error: 0x0e" carries the attribute protocol's own code.
    unsigned att = 0;
    // "0x0e" parses to 14, which is CBATTErrorUnlikelyError. Zero is no error and codes above 0xFF
    // do not fit the protocol's single byte, so both go on to the general error.
    if (std::sscanf(message.c_str(), "Operation failed with ATT error: 0x%x", &att) == 1 && att > 0 &&
        att < 0x100)
        return Error(CBATTErrorDomain, static_cast<long>(att), message);
    return Error(CBErrorDomain, CBErrorUnknown, message.empty() ? name : message);
}

bool isRemoteError(const GError* error, const char* name) {
    // A local error gives null here, which compares as false and which g_free accepts.
    gchar* remote = g_dbus_error_get_remote_error(error);
    const bool same = remote && std::string(remote) == name;
    g_free(remote);
    return same;
}

// The loss of a link shows up in two ways: as an error name of its own, or as the general Failed
// error with the text "Not connected". Failed with another text remains an ordinary error of the
// request, which callOnLink must pass on.
bool isLinkLoss(const GError* error) {
    if (isRemoteError(error, "org.bluez.Error.NotConnected")) return true;
    if (!isRemoteError(error, "org.bluez.Error.Failed")) return false;
    ErrorPtr copy(g_error_copy(error));
    g_dbus_error_strip_remote_error(copy.get());
    return copy->message && std::string(copy->message) == "Not connected";
}

// Devices connected by this process's centrals, by bus and path: the service's link is shared, so
// only the last central to let a device go disconnects it (loop only).
std::map<std::string, int>& heldDevices() {
    // Allocated once and deliberately not freed, so that work still running on the loop while
    // statics are destroyed at exit finds the map intact. The value counts this process's
    // connected links to the device.
    static auto* held = new std::map<std::string, int>();
    return *held;
}

// What the log last said of each bus's trouble, by the bus's address (loop only): every central on a bus
// that cannot be used finds the same trouble, and a host's log gets it once. It is forgotten once a
// central finds the bus's adapter, so that trouble coming back is logged again.
std::map<std::string, std::string>& loggedTrouble() {
    static auto* logged = new std::map<std::string, std::string>();
    return *logged;
}

Error lostLinkError() {
    return Error(CBErrorDomain, CBErrorPeripheralDisconnected,
                 "The specified device has disconnected from us.");
}

// The loop all BlueZ backends share. Never destroyed: a backend may be released on it.
GioLoop& bluezLoop() {
    static GioLoop* loop = new GioLoop("ble.bluez");
    return *loop;
}

class BluezRadio;

// What a pending D-Bus call needs when its reply comes: the backend (which may be gone by then) and
// the work to do with the reply.
struct PendingCall {
    std::weak_ptr<BluezRadio> radio;
    std::function<void(BluezRadio&, GVariant* reply, const GError* error)> done;
};

class BluezRadio final : public RadioBackend, public std::enable_shared_from_this<BluezRadio> {
  public:
    explicit BluezRadio(BluezSettings settings) : settings_(std::move(settings)) {}
    // After doClose has run, teardown finds no connection and returns at once.
    ~BluezRadio() override { teardown(); }

    // Waits (a few seconds at most) for the first state, so that a central asking at once is answered
    // as the service stands; the service answers a local bus within milliseconds.
    void open(std::weak_ptr<RadioClient> client) override {
        // The shared pointer in the task keeps the backend alive until the loop has run it; the
        // other posted requests rely on the same thing.
        bluezLoop().post([self = shared_from_this(), client = std::move(client)]() mutable {
            self->doOpen(std::move(client));
        });
        // The loop itself must not wait here: the task just posted can only run once this call
        // returns. A caller on the loop learns the state from radioStateChanged instead.
        if (bluezLoop().onLoop()) return;
        std::unique_lock lock(mutex_);
        // If the time runs out, open returns with the state still Unknown, and the client is told
        // when the state does come.
        firstState_.wait_for(lock, kFirstStateWait, [&] { return stateReported_ || closed_; });
    }
    void close() override {
        {
            // Set at once rather than on the loop, so that report starts no further client
            // callbacks even before doClose runs. A callback already under way may still be
            // executing on the loop when close returns.
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        bluezLoop().post([self = shared_from_this()] { self->doClose(); });
    }
    ManagerState state() const override {
        std::lock_guard lock(mutex_);
        return state_;
    }
    std::optional<Error> unavailableReason() const override {
        std::lock_guard lock(mutex_);
        // The reason text is not cleared when the radio recovers, so the state decides whether it
        // still applies.
        if (state_ != ManagerState::Unsupported && state_ != ManagerState::Resetting) return std::nullopt;
        if (unavailable_.empty()) return std::nullopt;
        return Error(CBErrorDomain, CBErrorUnknown, unavailable_);
    }

    bool startScan(const std::optional<std::vector<Uuid>>& services, ScanOptions options) override {
        {
            // True means only that the scan was queued. The adapter's state is looked at again on
            // the loop, and a discovery that BlueZ refuses to start is told later through
            // radioScanEnded.
            std::lock_guard lock(mutex_);
            if (closed_ || state_ != ManagerState::PoweredOn) {
                log(LogLevel::Warning, kBluezTag,
                    "scan requested while the adapter is not powered on: ignored");
                return false;
            }
        }
        bluezLoop().post(
            [self = shared_from_this(), services, options] { self->doStartScan(services, options); });
        return true;
    }
    void stopScan() override {
        bluezLoop().post([self = shared_from_this()] { self->doStopScan(); });
    }

    bool connect(const Uuid& peripheral) override {
        {
            std::lock_guard lock(mutex_);
            if (closed_ || state_ != ManagerState::PoweredOn) {
                log(LogLevel::Warning, kBluezTag,
                    "connect requested while the adapter is not powered on: ignored");
                return false;
            }
            // A connected peripheral is refused, while a repeated request for a pending one is
            // accepted and keeps its link and generation; doConnect then sends nothing twice. The
            // link is entered here, before the loop runs, so that it also records a wish for a
            // device not listed yet.
            auto link = links_.find(peripheral);
            if (link != links_.end() && link->second.connected) return false;
            if (link == links_.end()) links_[peripheral].generation = ++generations_;
        }
        bluezLoop().post([self = shared_from_this(), peripheral] { self->doConnect(peripheral); });
        return true;
    }
    void cancelConnection(const Uuid& peripheral) override {
        bluezLoop().post([self = shared_from_this(), peripheral] { self->doCancel(peripheral); });
    }

    std::vector<Uuid> knownPeripherals(const std::vector<Uuid>& identifiers) override {
        std::lock_guard lock(mutex_);
        std::vector<Uuid> out;
        // Only devices now listed under the chosen adapter count as known. The answer keeps the
        // caller's order.
        for (const auto& id : identifiers) {
            if (devicePaths_.count(id)) out.push_back(id);
        }
        return out;
    }
    std::vector<Uuid> connectedPeripheralsWithServices(const std::vector<Uuid>& services) override {
        std::lock_guard lock(mutex_);
        std::vector<Uuid> out;
        // Goes by the service's Connected property and not by this central's links, so devices
        // that other programs connected are found as well.
        for (const auto& [id, path] : devicePaths_) {
            const auto* props = propertiesLocked(path, kDevice);
            if (!props || !boolOf(*props, "Connected")) continue;
            std::vector<Uuid> offered = uuidsOf(*props, "UUIDs");
            // The UUIDs property is supplemented with the GATT services listed below the device,
            // so a service found only after connecting counts too. With an empty list of wanted
            // services, no device matches.
            for (const auto& [servicePath, ifaces] : objects_) {
                auto s = ifaces.find(kService);
                if (s != ifaces.end() && pathOf(s->second, "Device") == path) {
                    if (auto uuid = stringOf(s->second, "UUID"); uuid && Uuid::fromString(*uuid))
                        offered.push_back(*Uuid::fromString(*uuid));
                }
            }
            const bool offers = std::any_of(offered.begin(), offered.end(), [&](const Uuid& uuid) {
                return std::find(services.begin(), services.end(), uuid) != services.end();
            });
            if (offers) out.push_back(id);
        }
        return out;
    }

    void discoverServices(const Uuid& peripheral, const std::optional<std::vector<Uuid>>& filter,
                          ServicesCompletion done) override {
        // Runs in two steps: on the loop first, then once the device's services are resolved. If
        // there is no connection, or it ends while waiting, the completion is dropped without
        // being called. No filter and an empty filter both mean every service.
        bluezLoop().post([self = shared_from_this(), peripheral, filter, done = std::move(done)]() mutable {
            self->whenResolved(peripheral, [self, peripheral, filter, done = std::move(done)] {
                std::vector<GattService> found;
                for (const auto& [path, service] : self->servicesOf(peripheral)) {
                    if (!filter || filter->empty() ||
                        std::find(filter->begin(), filter->end(), service.uuid) != filter->end())
                        found.push_back(service);
                }
                done(std::move(found));
            });
        });
    }

    void discoverCharacteristics(const Uuid& peripheral, const Uuid& service,
                                 const std::optional<std::vector<Uuid>>& filter,
                                 CharacteristicsCompletion done) override {
        bluezLoop().post(
            [self = shared_from_this(), peripheral, service, filter, done = std::move(done)]() mutable {
                // Waits for resolution as discoverServices does, since the characteristics enter
                // the mirror as objects of their own. A service that is not listed gives an empty
                // result rather than an error.
                self->whenResolved(peripheral, [self, peripheral, service, filter, done = std::move(done)] {
                    std::vector<GattCharacteristic> found;
                    for (const auto& [path, c] : self->characteristicsOf(peripheral, service)) {
                        if (!filter || filter->empty() ||
                            std::find(filter->begin(), filter->end(), c.uuid) != filter->end())
                            found.push_back(c);
                    }
                    done(std::move(found));
                });
            });
    }

    void readValue(const Uuid& peripheral, const CharacteristicRef& at, ValueCompletion done) override {
        bluezLoop().post([self = shared_from_this(), peripheral, at, done = std::move(done)]() mutable {
            const auto path = self->characteristicPath(peripheral, at);
            if (!path) return;
            // Asking for the reply type "(ay)" makes GDBus turn a reply of another shape into an
            // error, so the handler can take the first child without a check. The null in the
            // parameters stands for an empty options dictionary.
            self->callOnLink(peripheral, *path, kCharacteristic, "ReadValue",
                             g_variant_new("(a{sv})", nullptr), G_VARIANT_TYPE("(ay)"),
                             [done = std::move(done)](GVariant* reply, const GError* error) {
                                 if (error) {
                                     done({}, errorOf(error, Request::Read));
                                     return;
                                 }
                                 GVariant* value = g_variant_get_child_value(reply, 0);
                                 VariantRef held(value);
                                 done(bytesOf(value), std::nullopt);
                             });
        });
    }

    void writeValue(const Uuid& peripheral, const CharacteristicRef& at, const Bytes& value,
                    CharacteristicWriteType type, ErrorCompletion done) override {
        bluezLoop().post([self = shared_from_this(), peripheral, at, value, type,
                          done = std::move(done)]() mutable {
            const auto path = self->characteristicPath(peripheral, at);
            if (!path) return;
            const bool withResponse = type == CharacteristicWriteType::WithResponse;
            GVariantBuilder options;
            g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
            // BlueZ takes the kind of write from this option: a "request" is acknowledged by the
            // device and a "command" is not.
            g_variant_builder_add(&options, "{sv}", "type",
                                  g_variant_new_string(withResponse ? "request" : "command"));
            GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, value.data(), value.size(), 1);
            self->callOnLink(
                peripheral, *path, kCharacteristic, "WriteValue",
                g_variant_new("(@aya{sv})", bytes, &options), nullptr,
                [withResponse, done = std::move(done)](GVariant*, const GError* error) {
                    // A write without response has no completion to call, so its failure shows
                    // only in the log.
                    if (!withResponse) {
                        if (error) log(LogLevel::Warning, kBluezTag, "a write without response failed");
                        return;
                    }
                    done(error ? std::optional<Error>(errorOf(error, Request::Write)) : std::nullopt);
                });
        });
    }

    void setNotifyValue(const Uuid& peripheral, const CharacteristicRef& at, bool enabled,
                        ErrorCompletion done) override {
        bluezLoop().post(
            [self = shared_from_this(), peripheral, at, enabled, done = std::move(done)]() mutable {
                self->doSetNotify(peripheral, at, enabled, std::move(done));
            });
    }

    void readRSSI(const Uuid& peripheral, RSSICompletion done) override {
        // Answered from the last value stored while discovering, without a call to the service.
        // The value is copied under the lock and the completion runs after the lock is released,
        // so it may call back into the backend.
        bluezLoop().post([self = shared_from_this(), peripheral, done = std::move(done)] {
            std::optional<int> rssi;
            bool connected = false;
            {
                std::lock_guard lock(self->mutex_);
                auto link = self->links_.find(peripheral);
                connected = link != self->links_.end() && link->second.connected;
                if (connected) {
                    if (auto last = self->lastRssi_.find(peripheral); last != self->lastRssi_.end())
                        rssi = last->second;
                }
            }
            if (!connected) {
                // The 127 only fills the argument; the error beside it says that there is no
                // reading.
                done(127, Error(CBErrorDomain, CBErrorNotConnected, "The device is not connected."));
            } else if (!rssi) {
                done(127,
                     Error(CBErrorDomain, CBErrorUnknown, "No RSSI reading is available for the device."));
            } else {
                done(*rssi, std::nullopt);
            }
        });
    }

    std::size_t maximumWriteValueLength(CharacteristicWriteType type) const override {
        if (type == CharacteristicWriteType::WithResponse) return kBluezLongestWrite;
        std::lock_guard lock(mutex_);
        // An MTU of 23 gives 20 bytes and one of 185 gives 182. Raising the MTU to at least 4
        // first keeps the unsigned subtraction from wrapping: an MTU of 2 still gives 1.
        return std::max<std::size_t>(mtu_, kAttHeader + 1) - kAttHeader;
    }

  private:
    // One wish for a connection, from connect until it fails, is cancelled or is lost. It starts
    // with both flags false, gets connectSent when the request goes to BlueZ, and connected when
    // the link is up. Erasing the link is what ends the connection for the replies still on their
    // way.
    struct Link {
        bool connected = false;
        // False while the device is not listed yet; onInterfacesAdded looks for such links and
        // starts them.
        bool connectSent = false;
        // Tells this connection from an earlier or later one to the same peripheral, which the
        // identifier alone cannot do.
        std::uint64_t generation = 0;
        GCancellable* connectCall = nullptr;  // owned while the request runs
        // Only values on these paths are passed to the client.
        std::set<std::string> notifying;      // characteristic paths
        // Work queued until the services are resolved; it goes away unrun with the link.
        std::vector<std::function<void()>> waitingForServices;
    };

    // ---- model (changed on the loop, read under the lock) ----

    const Properties* propertiesLocked(const std::string& path, const char* iface) const {
        // The caller must hold the mutex, as with the other methods named Locked. The pointer
        // leads into the mirror and must not be used after the lock is let go or the object is
        // changed.
        auto object = objects_.find(path);
        if (object == objects_.end()) return nullptr;
        auto it = object->second.find(iface);
        return it == object->second.end() ? nullptr : &it->second;
    }

    std::optional<Uuid> identifierOfDeviceLocked(const std::string& path) const {
        const auto* props = propertiesLocked(path, kDevice);
        // Devices under another adapter, and those that name none, get no identifier, which keeps
        // them out of the device index and so out of scans and connections.
        if (!props || pathOf(*props, "Adapter") != adapterPath_) return std::nullopt;
        const auto address = stringOf(*props, "Address");
        if (!address) return std::nullopt;
        // The identifier contains the adapter's address, so without a well-formed one no device
        // gets an identifier.
        const Uuid id = bluezPeripheralIdentifier(adapterAddress_, *address);
        if (id.isEmpty()) return std::nullopt;
        return id;
    }

    std::optional<std::string> devicePathOf(const Uuid& id) const {
        // Takes the mutex itself. It must not be called with the lock held, since a std::mutex
        // cannot be locked twice by one thread.
        std::lock_guard lock(mutex_);
        auto it = devicePaths_.find(id);
        if (it == devicePaths_.end()) return std::nullopt;
        return it->second;
    }

    // The services of a device in handle order (their paths sort so).
    std::vector<std::pair<std::string, GattService>> servicesOf(const Uuid& id) const {
        std::vector<std::pair<std::string, GattService>> out;
        const auto device = devicePathOf(id);
        if (!device) return out;
        // Locked only now, because devicePathOf above has locked and released the same mutex.
        std::lock_guard lock(mutex_);
        for (const auto& [path, ifaces] : objects_) {
            auto s = ifaces.find(kService);
            if (s == ifaces.end() || pathOf(s->second, "Device") != *device) continue;
            const auto uuid = stringOf(s->second, "UUID");
            const auto parsed = uuid ? Uuid::fromString(*uuid) : std::nullopt;
            if (!parsed) continue;
            out.push_back({path, GattService{*parsed, boolOf(s->second, "Primary"), {}}});
        }
        return out;
    }

    std::vector<std::pair<std::string, GattCharacteristic>> characteristicsOf(const Uuid& id,
                                                                              const Uuid& service) const {
        std::vector<std::pair<std::string, GattCharacteristic>> out;
        std::string servicePath;
        // A service is found by UUID alone: the first in path order is taken. The search calls
        // servicesOf, which locks, so it has to be finished before the lock below.
        for (const auto& [path, s] : servicesOf(id)) {
            if (s.uuid == service) {
                servicePath = path;
                break;
            }
        }
        if (servicePath.empty()) return out;
        std::lock_guard lock(mutex_);
        for (const auto& [path, ifaces] : objects_) {
            auto c = ifaces.find(kCharacteristic);
            if (c == ifaces.end() || pathOf(c->second, "Service") != servicePath) continue;
            const auto uuid = stringOf(c->second, "UUID");
            const auto parsed = uuid ? Uuid::fromString(*uuid) : std::nullopt;
            if (!parsed) continue;
            out.push_back(
                {path, GattCharacteristic{*parsed, propertiesOfFlags(stringsOf(c->second, "Flags"))}});
        }
        return out;
    }

    std::optional<std::string> characteristicPath(const Uuid& id, const CharacteristicRef& at) const {
        // Again the first match in path order. Requests name a characteristic by UUIDs, and BlueZ
        // wants the object's path.
        for (const auto& [path, c] : characteristicsOf(id, at.service)) {
            if (c.uuid == at.characteristic) return path;
        }
        log(LogLevel::Warning, kBluezTag, "request on a characteristic the service does not list: dropped");
        return std::nullopt;
    }

    // The smallest MTU the connected devices' characteristics give.
    void refreshMtuLocked() {
        // Computed afresh over all links, so that a device leaving can raise the value as well as
        // a new one lower it: with MTUs of 247 and 185 the result is 185, and back to 247 when the
        // second device goes. Without an MTU property the default applies.
        std::optional<std::uint16_t> smallest;
        for (const auto& [id, link] : links_) {
            if (!link.connected) continue;
            auto device = devicePaths_.find(id);
            if (device == devicePaths_.end()) continue;
            // The slash keeps a device whose path merely begins with this one, such as ".../dev_A"
            // and ".../dev_AB", from being taken for its child.
            const std::string prefix = device->second + "/";
            for (const auto& [path, ifaces] : objects_) {
                if (path.compare(0, prefix.size(), prefix) != 0) continue;
                auto c = ifaces.find(kCharacteristic);
                if (c == ifaces.end()) continue;
                if (auto mtu = uint16Of(c->second, "MTU"); mtu && (!smallest || *mtu < *smallest))
                    smallest = mtu;
            }
        }
        mtu_ = smallest.value_or(kDefaultMtu);
    }

    void rebuildDevicesLocked() {
        // The index is derived from the mirror and from the chosen adapter, whose address is part
        // of each identifier. It has to be rebuilt when the adapter changes or when objects are
        // removed.
        devicePaths_.clear();
        for (const auto& [path, ifaces] : objects_) {
            if (!ifaces.count(kDevice)) continue;
            if (auto id = identifierOfDeviceLocked(path)) devicePaths_[*id] = path;
        }
    }

    // ---- reports ----

    void report(const std::function<void(RadioClient&)>& event) {
        // The client is pinned by a shared pointer and called with the lock released, so it can
        // neither vanish during the callback nor deadlock by calling back into this backend. After
        // closing, or once the client is gone, the event is dropped.
        std::shared_ptr<RadioClient> client;
        {
            std::lock_guard lock(mutex_);
            if (closed_) return;
            client = client_.lock();
        }
        if (client) event(*client);
    }

    void setState(ManagerState state) {
        {
            std::lock_guard lock(mutex_);
            // Repeating a state is silent, except for the first report, which has to go through to
            // release a waiting open.
            if (state_ == state && stateReported_) return;
            state_ = state;
            stateReported_ = true;
        }
        firstState_.notify_all();
        // The links and the scan are cleared before the client hears of the state, so a client
        // that queries the backend from its callback finds nothing left over. It gets
        // radioScanEnded, if it was scanning, ahead of radioStateChanged.
        if (state != ManagerState::PoweredOn) dropEverything(true);
        report([state](RadioClient& client) { client.radioStateChanged(state); });
    }

    // Power loss, a lost adapter or service: every connection and scan ends; the new state says so.
    void dropEverything(bool linksAreGone) {
        std::map<Uuid, Link> links;
        bool wasScanning = false;
        {
            std::lock_guard lock(mutex_);
            // Taken out in one step under the lock and dealt with outside it. The cancelled calls
            // still complete later, but their handlers no longer find a link of their generation
            // and report nothing.
            links.swap(links_);
            wasScanning = std::exchange(scanning_, false);
            reported_.clear();
        }
        for (auto& [id, link] : links) {
            // With linksAreGone false, as doClose passes it, the hold counts are left alone: letGo
            // has already settled them.
            if (linksAreGone && link.connected) forgetHold(id);
            if (link.connectCall) {
                g_cancellable_cancel(link.connectCall);
                g_object_unref(link.connectCall);
            }
        }
        if (wasScanning) report([](RadioClient& client) { client.radioScanEnded(); });
    }

    ManagerState adapterState() const {
        std::lock_guard lock(mutex_);
        // No chosen adapter means Unsupported. A chosen one whose Powered property is missing
        // counts as PoweredOff until the property arrives.
        if (adapterPath_.empty()) return ManagerState::Unsupported;
        const auto* props = propertiesLocked(adapterPath_, kAdapter);
        return props && boolOf(*props, "Powered") ? ManagerState::PoweredOn : ManagerState::PoweredOff;
    }

    // ---- opening, the service and the adapter ----

    void doOpen(std::weak_ptr<RadioClient> client) {
        {
            std::lock_guard lock(mutex_);
            // A close that came before this task leaves nothing to open.
            if (closed_) return;
            client_ = std::move(client);
        }
        GError* raw = nullptr;
        if (settings_.busAddress.empty()) {
            connection_ = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &raw);
        } else {
            // Unlike the system bus, which GIO shares within the process, this connection is
            // private. The message bus flag makes it greet the bus and get a name there, which the
            // calls and signal matches need.
            connection_ = g_dbus_connection_new_for_address_sync(
                settings_.busAddress.c_str(),
                static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                  G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, nullptr, &raw);
        }
        ErrorPtr error(raw);
        if (!connection_) {
            cannotUse(LogLevel::Error, ManagerState::Unsupported,
                      "the D-Bus " + busName() + " cannot be reached for Bluetooth LE (" +
                          (error ? error->message : "unknown") + ")");
            return;
        }
        // A lost bus is reported as a lost service, never the end of the process.
        g_dbus_connection_set_exit_on_close(connection_, FALSE);
        const char* service = settings_.serviceName.c_str();
        // The signals are subscribed before the name is watched, because the watch triggers the
        // listing of objects: a change made around the time of that listing is then not missed.
        // Each registration gets a weak pointer box of its own, so a subscription does not keep
        // the backend alive.
        subscriptions_.push_back(g_dbus_connection_signal_subscribe(
            connection_, service, kObjectManager, nullptr, nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
            &BluezRadio::onSignal, weakBox(), &BluezRadio::freeWeakBox));
        subscriptions_.push_back(g_dbus_connection_signal_subscribe(
            connection_, service, kProperties, "PropertiesChanged", nullptr, nullptr,
            G_DBUS_SIGNAL_FLAGS_NONE, &BluezRadio::onSignal, weakBox(), &BluezRadio::freeWeakBox));
        // GIO calls one of the two handlers soon after this, whether the service is there or not,
        // and that call leads to the first state.
        nameWatch_ = g_bus_watch_name_on_connection(connection_, service, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                    &BluezRadio::onNameAppeared, &BluezRadio::onNameVanished,
                                                    weakBox(), &BluezRadio::freeWeakBox);
    }

    // Closing ends this central's scan and lets its connections go.
    void doClose() {
        bool scanning = false;
        std::map<Uuid, Link> links;
        {
            std::lock_guard lock(mutex_);
            scanning = scanning_;
            // Copied and not moved: dropEverything still needs the entries in place to cancel
            // their pending calls.
            links = links_;
        }
        if (scanning)
            call(settings_.serviceName, adapterPathCopy(), kAdapter, "StopDiscovery", nullptr, nullptr, -1,
                 nullptr);
        // StopDiscovery and the disconnects have to go out before teardown, since call sends
        // nothing once the connection is gone. The hold counts are settled before the links are
        // dropped.
        for (const auto& [id, link] : links) letGo(id, link);
        dropEverything(false);
        teardown();
    }

    void teardown() {
        // Returning here makes the method repeatable, as both doClose and the destructor use it.
        if (!connection_) return;
        // The subscription numbers belong to this connection, so they are given back before its
        // reference is.
        for (auto id : subscriptions_) g_dbus_connection_signal_unsubscribe(connection_, id);
        subscriptions_.clear();
        if (nameWatch_) g_bus_unwatch_name(nameWatch_);
        nameWatch_ = 0;
        g_object_unref(connection_);
        connection_ = nullptr;
    }

    void serviceAppeared() {
        // One call lists every object with its interfaces and properties, and the signals only
        // have to report changes from there on.
        call(settings_.serviceName, "/", kObjectManager, "GetManagedObjects", nullptr,
             G_VARIANT_TYPE("(a{oa{sa{sv}}})"), -1,
             [](BluezRadio& self, GVariant* reply, const GError* error) {
                 if (error) {
                     self.cannotUse(LogLevel::Error, ManagerState::Unsupported,
                                    "the Bluetooth service " + self.serviceOnBus() + " lists no objects (" +
                                        error->message + ")");
                     return;
                 }
                 {
                     std::lock_guard lock(self.mutex_);
                     // The reply is the complete list. Whatever the mirror held before, including
                     // objects added by signals in the meantime, is replaced by it.
                     self.objects_.clear();
                 }
                 GVariant* objects = g_variant_get_child_value(reply, 0);
                 VariantRef held(objects);
                 GVariantIter iter;
                 g_variant_iter_init(&iter, objects);
                 const gchar* path = nullptr;
                 GVariant* ifaces = nullptr;
                 while (g_variant_iter_next(&iter, "{&o@a{sa{sv}}}", &path, &ifaces)) {
                     VariantRef ifacesHeld(ifaces);
                     self.addInterfaces(path, ifaces);
                 }
                 // Only after all objects are entered, so that the choice sees every adapter and
                 // the device index covers every device.
                 self.chooseAdapter();
             });
    }

    void serviceVanished() {
        bool seen = false;
        {
            std::lock_guard lock(mutex_);
            // Whether the service was ever listed decides what its absence means: a service that
            // went away is Resetting and may return, while one not seen so far makes Bluetooth LE
            // Unsupported. The flag is not reset, so each later disappearance is Resetting too.
            seen = serviceSeen_;
            objects_.clear();
            devicePaths_.clear();
            adapterPath_.clear();
            adapterAddress_.clear();
        }
        if (seen) {
            // Without a level the reason is stored for unavailableReason but not logged.
            cannotUse(std::nullopt, ManagerState::Resetting,
                      "the Bluetooth service " + serviceOnBus() + " went away");
        } else {
            cannotUse(
                LogLevel::Warning, ManagerState::Unsupported,
                "the Bluetooth service " + serviceOnBus() + " is not running: Bluetooth LE is unsupported");
        }
    }

    void addInterfaces(const std::string& path, GVariant* ifaces) {
        GVariantIter iter;
        g_variant_iter_init(&iter, ifaces);
        const gchar* iface = nullptr;
        GVariant* props = nullptr;
        std::vector<std::string> dropped;
        {
            std::lock_guard lock(mutex_);
            // Merges into what is there: interfaces and properties not mentioned keep their
            // values, and those that are mentioned are overwritten.
            auto& object = objects_[path];
            while (g_variant_iter_next(&iter, "{&s@a{sv}}", &iface, &props)) {
                VariantRef propsHeld(props);
                auto& target = object[iface];
                GVariantIter p;
                g_variant_iter_init(&p, props);
                const gchar* name = nullptr;
                GVariant* value = nullptr;
                // The "v" in the format unwraps each value, so the mirror holds the inner type,
                // which is what wrongType compares and what the property readers expect.
                while (g_variant_iter_next(&p, "{&sv}", &name, &value)) {
                    VariantRef held(value);
                    if (auto why = wrongType(iface, name, held.get())) {
                        dropped.push_back(std::move(*why));
                        continue;
                    }
                    target[name] = std::move(held);
                }
            }
        }
        logDropped(dropped);
    }

    // Takes the adapter the settings name, or the first listed, when none is chosen yet.
    void chooseAdapter() {
        {
            std::lock_guard lock(mutex_);
            serviceSeen_ = true;
            // An adapter once chosen stays, even if others turn up. The map is ordered by path, so
            // without a name in the settings hci0 comes before hci1.
            if (adapterPath_.empty()) {
                for (const auto& [path, ifaces] : objects_) {
                    auto adapter = ifaces.find(kAdapter);
                    if (adapter == ifaces.end()) continue;
                    const auto slash = path.rfind('/');
                    // The name is compared with the last part of the path: "/org/bluez/hci1"
                    // matches the setting "hci1".
                    if (!settings_.adapter.empty() && path.substr(slash + 1) != settings_.adapter) continue;
                    adapterPath_ = path;
                    adapterAddress_ = stringOf(adapter->second, "Address").value_or("");
                    break;
                }
            }
            rebuildDevicesLocked();
        }
        const ManagerState state = adapterState();
        if (state == ManagerState::Unsupported) {
            cannotUse(LogLevel::Warning, state,
                      "the Bluetooth service " + serviceOnBus() + " has no adapter" +
                          (settings_.adapter.empty() ? "" : " named " + settings_.adapter) +
                          ": Bluetooth LE is unsupported");
            return;
        }
        loggedTrouble().erase(settings_.busAddress);
        setState(state);
    }

    // The state a radio that cannot be used takes, and why, for whoever asks (unavailableReason).
    void cannotUse(std::optional<LogLevel> level, ManagerState state, const std::string& why) {
        if (level) {
            // The text is kept per bus, so several centrals meeting the same trouble log it once,
            // while a different trouble on that bus is logged again.
            auto& logged = loggedTrouble()[settings_.busAddress];
            if (logged != why) log(*level, kBluezTag, why);
            logged = why;
        }
        {
            std::lock_guard lock(mutex_);
            // Stored before the state changes, so that a client calling unavailableReason from
            // radioStateChanged already gets the matching reason.
            unavailable_ = why;
        }
        setState(state);
    }
    std::string busName() const {
        return settings_.busAddress.empty() ? "system bus" : "bus at " + settings_.busAddress;
    }
    std::string serviceOnBus() const { return settings_.serviceName + " on the D-Bus " + busName(); }

    // ---- signals ----

    void onInterfacesAdded(GVariant* parameters) {
        const gchar* path = nullptr;
        GVariant* ifaces = nullptr;
        g_variant_get(parameters, "(&o@a{sa{sv}})", &path, &ifaces);
        VariantRef held(ifaces);
        const std::string object = path;
        // The mirror is updated first; the steps below then ask it what the object is, which also
        // covers interfaces that the object had before this signal.
        addInterfaces(object, ifaces);
        bool isAdapter = false, isDevice = false, isOurs = false;
        {
            std::lock_guard lock(mutex_);
            isAdapter = propertiesLocked(object, kAdapter) != nullptr;
            isDevice = propertiesLocked(object, kDevice) != nullptr;
            isOurs = !adapterPath_.empty();
        }
        // An adapter matters only while none is chosen. Choosing it also indexes the devices
        // already listed and reports the state, so nothing else is left to do.
        if (isAdapter && !isOurs) {
            chooseAdapter();
            return;
        }
        if (!isDevice) {
            std::lock_guard lock(mutex_);
            // A characteristic may bring an MTU below the current smallest.
            if (propertiesLocked(object, kCharacteristic)) refreshMtuLocked();
            return;
        }
        std::optional<Uuid> id;
        {
            std::lock_guard lock(mutex_);
            id = identifierOfDeviceLocked(object);
            // Enters just this device and spares the full rebuild, since an addition cannot make
            // other entries stale.
            if (id) devicePaths_[*id] = object;
        }
        if (!id) return;
        // A device found by a scan may arrive with its RSSI already set, in which case this signal
        // is its first advertisement.
        maybeReportDiscovery(*id, object);
        // A connection asked for before the device was known goes ahead now.
        bool waiting = false;
        {
            std::lock_guard lock(mutex_);
            auto link = links_.find(*id);
            // Only links whose request has not been sent qualify; one already under way must not
            // be started twice.
            waiting = link != links_.end() && !link->second.connectSent;
        }
        if (waiting) doConnect(*id);
    }

    void onInterfacesRemoved(GVariant* parameters) {
        const gchar* path = nullptr;
        GVariant* ifaces = nullptr;
        g_variant_get(parameters, "(&o@as)", &path, &ifaces);
        VariantRef held(ifaces);
        const std::string object = path;
        std::vector<std::string> removed;
        GVariantIter iter;
        g_variant_iter_init(&iter, ifaces);
        const gchar* iface = nullptr;
        while (g_variant_iter_next(&iter, "&s", &iface)) removed.emplace_back(iface);

        bool adapterGone = false;
        std::optional<Uuid> deviceGone;
        {
            std::lock_guard lock(mutex_);
            // The identifier is worked out before the erasing below, because it comes from the
            // very properties that are about to go.
            if (std::count(removed.begin(), removed.end(), kDevice))
                deviceGone = identifierOfDeviceLocked(object);
            auto it = objects_.find(object);
            if (it != objects_.end()) {
                for (const auto& name : removed) it->second.erase(name);
                // An object without interfaces no longer exists for the service, so its entry goes
                // as well.
                if (it->second.empty()) objects_.erase(it);
            }
            if (object == adapterPath_ && std::count(removed.begin(), removed.end(), kAdapter)) {
                adapterGone = true;
                adapterPath_.clear();
                adapterAddress_.clear();
            }
            rebuildDevicesLocked();
        }
        if (adapterGone) {
            log(LogLevel::Warning, kBluezTag, "the Bluetooth adapter went away");
            chooseAdapter();  // another one may be listed; else Unsupported
            return;
        }
        if (deviceGone) linkLost(*deviceGone);
    }

    void onPropertiesChanged(const std::string& path, GVariant* parameters) {
        const gchar* iface = nullptr;
        GVariant* changed = nullptr;
        GVariant* invalidated = nullptr;
        g_variant_get(parameters, "(&s@a{sv}@as)", &iface, &changed, &invalidated);
        VariantRef changedHeld(changed), invalidatedHeld(invalidated);
        const std::string name = iface;
        std::set<std::string> keys;
        std::vector<std::string> dropped;
        {
            std::lock_guard lock(mutex_);
            auto object = objects_.find(path);
            // Changes to an object or interface that is not mirrored are ignored. Creating an
            // entry here would leave a partial object that the readers take for a whole one.
            if (object == objects_.end()) return;
            auto target = object->second.find(name);
            if (target == object->second.end()) return;
            GVariantIter iter;
            g_variant_iter_init(&iter, changed);
            const gchar* key = nullptr;
            GVariant* value = nullptr;
            while (g_variant_iter_next(&iter, "{&sv}", &key, &value)) {
                VariantRef held(value);
                if (auto why = wrongType(name, key, held.get())) {
                    dropped.push_back(std::move(*why));
                    continue;
                }
                target->second[key] = std::move(held);
                // Collects only the properties that were accepted. A dropped value keeps the
                // previous one in the mirror and triggers no handler below.
                keys.insert(key);
            }
            // An invalidated property has changed without its new value being sent, so the old one
            // is removed. Its key is not collected, so the removal alone does not call a handler.
            g_variant_iter_init(&iter, invalidated);
            while (g_variant_iter_next(&iter, "&s", &key)) target->second.erase(key);
        }
        logDropped(dropped);
        // The handlers run with the lock released: they take it themselves and may call the
        // client.
        if (name == kAdapter) {
            adapterChanged(path, keys);
        } else if (name == kDevice) {
            deviceChanged(path, keys);
        } else if (name == kCharacteristic && keys.count("Value")) {
            valueChanged(path, changed);
        } else if (name == kCharacteristic && keys.count("MTU")) {
            std::lock_guard lock(mutex_);
            refreshMtuLocked();
        }
    }

    void adapterChanged(const std::string& path, const std::set<std::string>& keys) {
        {
            std::lock_guard lock(mutex_);
            // Other adapters are mirrored but do not affect this central's state.
            if (path != adapterPath_) return;
        }
        if (keys.count("Powered")) setState(adapterState());
        if (keys.count("Discovering")) {
            bool ended = false;
            {
                std::lock_guard lock(mutex_);
                const auto* props = propertiesLocked(path, kAdapter);
                const bool discovering = props && boolOf(*props, "Discovering");
                // A scan is taken to have ended only after discovery was seen on and then off,
                // with no StopDiscovery of this central unanswered. An "off" left over from the
                // previous scan therefore does not end one just started.
                if (discovering) sawDiscovering_ = true;
                // The adapter stopped on its own (reset, or another party's doing) while this central
                // scanned.
                if (!discovering && sawDiscovering_ && scanning_ && stopsPending_ == 0) {
                    scanning_ = false;
                    ended = true;
                }
                if (!discovering) sawDiscovering_ = false;
            }
            if (ended) report([](RadioClient& client) { client.radioScanEnded(); });
        }
    }

    void deviceChanged(const std::string& path, const std::set<std::string>& keys) {
        std::optional<Uuid> id;
        bool connected = false, resolved = false;
        {
            std::lock_guard lock(mutex_);
            id = identifierOfDeviceLocked(path);
            if (const auto* props = propertiesLocked(path, kDevice)) {
                connected = boolOf(*props, "Connected");
                resolved = boolOf(*props, "ServicesResolved");
            }
        }
        if (!id) return;
        // Any change to a property an advertisement carries may be a new advertisement;
        // maybeReportDiscovery decides whether there is one to report.
        if (std::any_of(std::begin(kAdvertised), std::end(kAdvertised),
                        [&](std::string_view k) { return keys.count(std::string(k)) > 0; }))
            maybeReportDiscovery(*id, path);
        // Handled before ServicesResolved on purpose. When one signal carries both, the link has
        // to be marked connected first, or flushWaiting would find no connection and return.
        if (keys.count("Connected")) {
            if (connected) {
                markConnected(*id);
            } else {
                linkLost(*id);
            }
        }
        if (keys.count("ServicesResolved") && resolved) flushWaiting(*id);
    }

    void valueChanged(const std::string& path, GVariant* changed) {
        // Read from the signal and not from the mirror, so the bytes are those this signal
        // brought.
        GVariant* value = g_variant_lookup_value(changed, "Value", G_VARIANT_TYPE_BYTESTRING);
        if (!value) return;
        VariantRef held(value);
        std::optional<Uuid> device, service, characteristic;
        {
            std::lock_guard lock(mutex_);
            const auto* c = propertiesLocked(path, kCharacteristic);
            if (!c) return;
            // Climbs from the characteristic to its service and on to the device through the path
            // each one names. If a step is missing from the mirror, the value cannot be attributed
            // and is dropped.
            const auto servicePath = pathOf(*c, "Service");
            const auto* s = servicePath ? propertiesLocked(*servicePath, kService) : nullptr;
            const auto devicePath = s ? pathOf(*s, "Device") : std::nullopt;
            if (!devicePath) return;
            device = identifierOfDeviceLocked(*devicePath);
            if (!device) return;
            auto link = links_.find(*device);
            // The Value property can also change when another program has notifications on. Such
            // values are not passed on unless this central asked for them on this connection.
            if (link == links_.end() || !link->second.connected || !link->second.notifying.count(path))
                return;
            const auto cu = stringOf(*c, "UUID");
            const auto su = stringOf(*s, "UUID");
            if (cu) characteristic = Uuid::fromString(*cu);
            if (su) service = Uuid::fromString(*su);
        }
        if (!service || !characteristic) return;
        const Bytes bytes = bytesOf(value);
        report([&](RadioClient& client) {
            client.radioValueNotified(*device, *service, *characteristic, bytes);
        });
    }

    // ---- discovery ----

    void doStartScan(const std::optional<std::vector<Uuid>>& services, ScanOptions options) {
        // Looked at again because the adapter may have been switched off between startScan and
        // this task.
        if (!connection_ || adapterState() != ManagerState::PoweredOn) return;
        {
            std::lock_guard lock(mutex_);
            // Set before the calls go out, as advertisements can arrive ahead of the reply to
            // StartDiscovery.
            scanning_ = true;
            sawDiscovering_ = false;  // a stopped discovery's last signals may still be on their way
            scanFilter_ = services;
            allowDuplicates_ = options.allowDuplicates;
            // Each scan starts with no peripheral reported, so those seen in an earlier scan are
            // reported again.
            reported_.clear();
        }
        GVariantBuilder filter;
        g_variant_builder_init(&filter, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&filter, "{sv}", "Transport", g_variant_new_string("le"));
        g_variant_builder_add(&filter, "{sv}", "DuplicateData",
                              g_variant_new_boolean(options.allowDuplicates));
        // Without wanted services the key is left out, so the filter does not restrict by UUID.
        if (services && !services->empty()) {
            GVariantBuilder uuids;
            g_variant_builder_init(&uuids, G_VARIANT_TYPE_STRING_ARRAY);
            for (const auto& uuid : *services) g_variant_builder_add(&uuids, "s", fullUuidText(uuid).c_str());
            g_variant_builder_add(&filter, "{sv}", "UUIDs", g_variant_builder_end(&uuids));
        }
        const std::string adapter = adapterPathCopy();
        // Discovery is started from the filter's reply, so the filter is settled before the first
        // results. A refused filter is only logged and the scan goes on, since
        // maybeReportDiscovery checks the services itself.
        call(settings_.serviceName, adapter, kAdapter, "SetDiscoveryFilter",
             g_variant_new("(a{sv})", &filter), nullptr, -1,
             [adapter](BluezRadio& self, GVariant*, const GError* error) {
                 if (error)
                     log(LogLevel::Warning, kBluezTag,
                         std::string("discovery filter refused: ") + error->message);
                 self.call(self.settings_.serviceName, adapter, kAdapter, "StartDiscovery", nullptr, nullptr,
                           -1, [](BluezRadio& radio, GVariant*, const GError* startError) {
                               if (!startError) return;
                               log(LogLevel::Error, kBluezTag,
                                   std::string("discovery could not start: ") + startError->message);
                               bool was = false;
                               {
                                   std::lock_guard lock(radio.mutex_);
                                   // The exchange makes the end reported only if the scan still
                                   // counted as running. If it was stopped before this error came,
                                   // the client hears nothing more.
                                   was = std::exchange(radio.scanning_, false);
                               }
                               if (was) radio.report([](RadioClient& client) { client.radioScanEnded(); });
                           });
             });
    }

    void doStopScan() {
        {
            std::lock_guard lock(mutex_);
            // With no scan running there is nothing to stop, and an unmatched StopDiscovery is not
            // sent.
            if (!scanning_) return;
            scanning_ = false;
            // Raised before the call and lowered by its reply, successful or not. In between,
            // adapterChanged knows that a Discovering change to false may be the work of this
            // stop, even if a new scan has begun.
            ++stopsPending_;
            scanFilter_.reset();
            reported_.clear();
        }
        call(settings_.serviceName, adapterPathCopy(), kAdapter, "StopDiscovery", nullptr, nullptr, -1,
             [](BluezRadio& self, GVariant*, const GError*) {
                 std::lock_guard lock(self.mutex_);
                 --self.stopsPending_;
             });
    }

    std::string adapterPathCopy() const {
        // Returns a copy, since the path is used for calls made after the lock is released.
        std::lock_guard lock(mutex_);
        return adapterPath_;
    }

    // An advertisement is known by the RSSI the service sets on the device while discovering.
    void maybeReportDiscovery(const Uuid& id, const std::string& path) {
        std::optional<std::string> name;
        AdvertisementData advertisement;
        int rssi = 0;
        {
            std::lock_guard lock(mutex_);
            // Signals about devices also arrive when this central is not scanning, for instance
            // because another program is; they are not reported.
            if (!scanning_) return;
            const auto* props = propertiesLocked(path, kDevice);
            if (!props) return;
            const auto seen = int16Of(*props, "RSSI");
            if (!seen) return;
            rssi = *seen;
            // Stored ahead of the filters, so that readRSSI has a value even for a device this
            // scan does not report.
            lastRssi_[id] = rssi;
            const auto uuids = uuidsOf(*props, "UUIDs");
            // Checked here in addition to BlueZ's own filter, because the service merges the
            // filters of all its clients and may deliver devices only another client asked for.
            if (scanFilter_ && !scanFilter_->empty()) {
                const bool matches = std::any_of(uuids.begin(), uuids.end(), [&](const Uuid& uuid) {
                    return std::find(scanFilter_->begin(), scanFilter_->end(), uuid) != scanFilter_->end();
                });
                if (!matches) return;
            }
            // Comes after the service filter, so a device whose matching UUIDs arrive only later
            // is not yet counted as reported. With duplicates allowed the set is not touched.
            if (!allowDuplicates_ && !reported_.insert(id).second) return;
            name = stringOf(*props, "Name");
            advertisement.localName = name;
            // An empty list is left absent, as the mirror cannot tell a device that advertised no
            // services from one that sent no list.
            if (!uuids.empty()) advertisement.serviceUUIDs = uuids;
            advertisement.manufacturerData = manufacturerDataOf(*props);
            advertisement.txPowerLevel = int16Of(*props, "TxPower");
        }
        report([&](RadioClient& client) { client.radioDiscovered(id, name, advertisement, rssi); });
    }

    // ---- connections ----

    void doConnect(const Uuid& id) {
        GCancellable* cancellable = nullptr;
        std::uint64_t generation = 0;
        // Looked up before the lock below, as devicePathOf takes the same mutex.
        const auto path = devicePathOf(id);
        {
            std::lock_guard lock(mutex_);
            auto link = links_.find(id);
            // Ends here if the request was cancelled before this task ran or has already been
            // sent, which makes it harmless to call doConnect again.
            if (link == links_.end() || link->second.connected || link->second.connectSent) return;
            // A device the service does not know yet: the request waits until it is listed.
            if (!path || !connection_) return;
            link->second.connectSent = true;
            // The link owns this reference. It is released by the reply's handler or by whoever
            // takes the link out first, which also cancels the call.
            link->second.connectCall = g_cancellable_new();
            cancellable = link->second.connectCall;
            generation = link->second.generation;
        }
        // A connection request has no time limit, as on other platforms: the central cancels it.
        call(
            settings_.serviceName, *path, kDevice, "Connect", nullptr, nullptr, G_MAXINT,
            [id, generation](BluezRadio& self, GVariant*, const GError* error) {
                bool current = false;
                {
                    std::lock_guard lock(self.mutex_);
                    auto link = self.links_.find(id);
                    // Suppose the request of generation 4 is cancelled and the peripheral asked
                    // for again as generation 5. The late reply to the first finds 5 in the link,
                    // is not current and leaves the new request alone.
                    current = link != self.links_.end() && link->second.generation == generation;
                    if (current && link->second.connectCall) {
                        g_object_unref(link->second.connectCall);
                        link->second.connectCall = nullptr;
                    }
                    // The link goes before the failure is reported, so a client that connects
                    // again from its callback gets a fresh link.
                    if (current && error) self.links_.erase(link);
                }
                if (!current) return;  // cancelled: reported when it was
                if (error && isRemoteError(error, "org.bluez.Error.InProgress")) {
                    // Another client is connecting the device: the link comes with its Connected property.
                    std::lock_guard lock(self.mutex_);
                    // The failed link was erased above, so a new one takes its place under the
                    // same generation. With connectSent set, markConnected accepts it when the
                    // Connected property changes.
                    Link waiting;
                    waiting.connectSent = true;
                    waiting.generation = generation;
                    self.links_[id] = std::move(waiting);
                    return;
                }
                if (error) {
                    ErrorPtr copy(g_error_copy(error));
                    g_dbus_error_strip_remote_error(copy.get());
                    const Error failure(CBErrorDomain, CBErrorConnectionFailed, copy->message);
                    self.report([&](RadioClient& client) { client.radioConnectFailed(id, failure); });
                    return;
                }
                // The property signal may have come before this reply; markConnected then finds
                // the link connected and does nothing.
                self.markConnected(id);
            },
            cancellable);
    }

    void markConnected(const Uuid& id) {
        {
            std::lock_guard lock(mutex_);
            auto link = links_.find(id);
            // Both the Connect reply and the Connected property lead here, and the first to come
            // does the work. A device that another program connected has no link with connectSent
            // and is not reported.
            if (link == links_.end() || link->second.connected || !link->second.connectSent) return;
            link->second.connected = true;
            refreshMtuLocked();
        }
        // Reached once per link, so each central adds one to the count that letGo later takes
        // back.
        if (const auto path = devicePathOf(id)) ++heldDevices()[heldKey(*path)];
        report([&](RadioClient& client) { client.radioConnected(id); });
        bool resolved = false;
        // Looked up again after the callback. The services may be resolved already, for example
        // when another program had the device connected, and then no further change of that
        // property would release the waiting work.
        if (const auto path = devicePathOf(id)) {
            std::lock_guard lock(mutex_);
            if (const auto* props = propertiesLocked(*path, kDevice))
                resolved = boolOf(*props, "ServicesResolved");
        }
        if (resolved) flushWaiting(id);
    }

    void doCancel(const Uuid& id) {
        Link link;
        {
            std::lock_guard lock(mutex_);
            auto it = links_.find(id);
            if (it == links_.end()) return;
            // Taken out of the map first, so replies still on their way find no link and stay
            // silent. The local copy keeps the flags that letGo needs.
            link = std::move(it->second);
            links_.erase(it);
            refreshMtuLocked();
        }
        if (link.connectCall) {
            g_cancellable_cancel(link.connectCall);
            g_object_unref(link.connectCall);
        }
        // Cancelling a pending connection is reported as a disconnection too.
        report([&](RadioClient& client) { client.radioDisconnected(id, std::nullopt); });
        letGo(id, link);
    }

    // The same object path can exist on two buses, so the bus address is part of the key.
    std::string heldKey(const std::string& path) const { return settings_.busAddress + "|" + path; }

    // This central no longer wants the device: the service disconnects it when no other central of
    // the process holds it.
    void letGo(const Uuid& id, const Link& link) {
        // Nothing was asked of the service for this link, so there is nothing to undo.
        if (!link.connectSent) return;
        const auto path = devicePathOf(id);
        if (!path) return;
        auto& held = heldDevices();
        auto it = held.find(heldKey(*path));
        // With two centrals connected the count is 2. The first to let go brings it to 1 and
        // returns; the second brings it to 0, removes the entry and sends the disconnect.
        if (link.connected && it != held.end() && --it->second > 0) return;
        // A link that never came up was not counted, so the count is only read. If another central
        // holds the device it stays connected; otherwise the disconnect ends the attempt.
        if (!link.connected && it != held.end() && it->second > 0) return;
        if (it != held.end()) held.erase(it);
        call(settings_.serviceName, *path, kDevice, "Disconnect", nullptr, nullptr, -1, nullptr);
    }

    // A connection the device ended is no longer held by anyone here.
    void forgetHold(const Uuid& id) {
        // The whole entry is removed, whatever its count, because the link shared by all holders
        // is gone. When several centrals notice the same loss, the later ones find nothing to
        // erase.
        if (const auto path = devicePathOf(id)) heldDevices().erase(heldKey(*path));
    }

    // The device dropped the connection (or its object went away). Power loss is told by the state alone.
    void linkLost(const Uuid& id) {
        if (adapterState() != ManagerState::PoweredOn) return;
        {
            std::lock_guard lock(mutex_);
            auto it = links_.find(id);
            // A link still being set up is left alone, so Connected reading false during an
            // attempt does not end the request; its own reply does that.
            if (it == links_.end() || !it->second.connected) return;
            // Erasing the link also discards the work waiting for its services and makes pending
            // replies stale before the client is told.
            links_.erase(it);
            refreshMtuLocked();
        }
        forgetHold(id);
        report([&](RadioClient& client) { client.radioDisconnected(id, lostLinkError()); });
    }

    // Runs `work` once the device's GATT objects are resolved, while its connection lasts.
    void whenResolved(const Uuid& id, std::function<void()> work) {
        bool ready = false;
        {
            std::lock_guard lock(mutex_);
            auto link = links_.find(id);
            // Without a connection the work is dropped silently.
            if (link == links_.end() || !link->second.connected) return;
            auto path = devicePaths_.find(id);
            const auto* props =
                path == devicePaths_.end() ? nullptr : propertiesLocked(path->second, kDevice);
            ready = props && boolOf(*props, "ServicesResolved");
            if (!ready) link->second.waitingForServices.push_back(std::move(work));
        }
        // Run after the lock is released, because the work reads the mirror through methods that
        // lock it.
        if (ready) work();
    }

    void flushWaiting(const Uuid& id) {
        std::vector<std::function<void()>> waiting;
        {
            std::lock_guard lock(mutex_);
            auto link = links_.find(id);
            if (link == links_.end() || !link->second.connected) return;
            // Swapped out so that each piece of work runs once, and so that work queued by a
            // completion goes to the link's own list and not to the one being walked.
            waiting.swap(link->second.waitingForServices);
        }
        for (auto& work : waiting) work();
    }

    void doSetNotify(const Uuid& id, const CharacteristicRef& at, bool enabled, ErrorCompletion done) {
        // A characteristic that offers neither notifications nor indications is answered here
        // without troubling the service, and like other requests only while connected.
        if (!(at.properties & (CharacteristicPropertyNotify | CharacteristicPropertyIndicate))) {
            bool connected = false;
            {
                std::lock_guard lock(mutex_);
                auto link = links_.find(id);
                connected = link != links_.end() && link->second.connected;
            }
            if (connected)
                done(Error(CBATTErrorDomain, CBATTErrorRequestNotSupported, "The request is not supported."));
            return;
        }
        const auto path = characteristicPath(id, at);
        if (!path) return;
        {
            std::lock_guard lock(mutex_);
            auto link = links_.find(id);
            if (link == links_.end() || !link->second.connected) return;
            // Marked before the answer: a value may be notified before it arrives.
            if (enabled) {
                link->second.notifying.insert(*path);
            } else {
                link->second.notifying.erase(*path);
            }
        }
        callOnLink(id, *path, kCharacteristic, enabled ? "StartNotify" : "StopNotify", nullptr, nullptr,
                   [this, id, path = *path, enabled, done = std::move(done)](GVariant*, const GError* error) {
                       // A refused start takes the mark back. After a refused stop the path stays
                       // removed, so its values are no longer passed on. Capturing this is sound
                       // because onReply holds the backend while the handler runs.
                       if (error && enabled) {
                           std::lock_guard lock(mutex_);
                           if (auto link = links_.find(id); link != links_.end())
                               link->second.notifying.erase(path);
                       }
                       done(error ? std::optional<Error>(errorOf(error, Request::Notify)) : std::nullopt);
                   });
    }

    // A call whose answer counts only while the connection it was made on lasts.
    void callOnLink(const Uuid& id, const std::string& path, const char* iface, const char* method,
                    GVariant* parameters, const GVariantType* replyType,
                    std::function<void(GVariant*, const GError*)> done) {
        std::uint64_t generation = 0;
        {
            std::lock_guard lock(mutex_);
            auto link = links_.find(id);
            if (link == links_.end() || !link->second.connected) {
                // The parameters arrive as a floating reference that sending would have consumed.
                // Sinking and releasing it frees them when the call is not made.
                if (parameters) g_variant_unref(g_variant_ref_sink(parameters));
                return;
            }
            // Remembered so that the reply can be matched to this very connection: a peripheral
            // that dropped and reconnected meanwhile has a link again, but under another
            // generation.
            generation = link->second.generation;
        }
        call(
            settings_.serviceName, path, iface, method, parameters, replyType, -1,
            [id, generation, done = std::move(done)](BluezRadio& self, GVariant* reply, const GError* error) {
                {
                    std::lock_guard lock(self.mutex_);
                    auto link = self.links_.find(id);
                    if (link == self.links_.end() || !link->second.connected ||
                        link->second.generation != generation)
                        return;  // the connection was lost before the answer: dropped
                }
                // Refused for want of a connection: the loss is on its way as the device's Connected
                // property, and a request it overtakes is dropped as one it followed would be.
                if (error && isLinkLoss(error)) return;
                done(reply, error);
            });
    }

    // ---- D-Bus plumbing ----

    using Reply = std::function<void(BluezRadio&, GVariant*, const GError*)>;

    void call(const std::string& destination, const std::string& path, const char* iface, const char* method,
              GVariant* parameters, const GVariantType* replyType, int timeoutMs, Reply done,
              GCancellable* cancellable = nullptr) {
        // With no connection, or no adapter path, the call is dropped and its handler is not run.
        // Callers must not depend on being answered.
        if (!connection_ || path.empty()) {
            if (parameters) g_variant_unref(g_variant_ref_sink(parameters));
            return;
        }
        // Handed to GDBus as a raw pointer and taken back in onReply. The weak pointer inside lets
        // the backend go while calls are still pending.
        auto* pending = new PendingCall{weak_from_this(), std::move(done)};
        g_dbus_connection_call(connection_, destination.c_str(), path.c_str(), iface, method, parameters,
                               replyType, G_DBUS_CALL_FLAGS_NONE, timeoutMs, cancellable,
                               &BluezRadio::onReply, pending);
    }

    static void onReply(GObject* source, GAsyncResult* result, gpointer data) {
        // Takes ownership back first, so the record is freed on each way out.
        std::unique_ptr<PendingCall> pending(static_cast<PendingCall*>(data));
        GError* raw = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &raw);
        ErrorPtr error(raw);
        VariantRef held(reply);
        auto self = pending->radio.lock();
        // An empty handler marks a call whose result nobody needs, such as the Disconnect sent by
        // letGo. The locked pointer above keeps the backend alive while a handler runs.
        if (!self || !pending->done) return;
        pending->done(*self, reply, error.get());
    }

    // GIO keeps the box as user data and calls freeWeakBox when the subscription or the watch is
    // removed.
    gpointer weakBox() { return new std::weak_ptr<BluezRadio>(weak_from_this()); }
    static void freeWeakBox(gpointer box) { delete static_cast<std::weak_ptr<BluezRadio>*>(box); }

    static void onSignal(GDBusConnection*, const gchar*, const gchar* path, const gchar* iface,
                         const gchar* member, GVariant* parameters, gpointer box) {
        auto self = static_cast<std::weak_ptr<BluezRadio>*>(box)->lock();
        if (!self || self->isClosed()) return;
        const std::string_view in(iface), name(member);
        // The ObjectManager subscription names no member, so other signals of that interface can
        // arrive too. The shape found here also guarantees that the handlers may unpack the
        // parameters with fixed formats.
        const auto* shape =
            std::find_if(std::begin(kSignalShapes), std::end(kSignalShapes),
                         [&](const SignalShape& s) { return in == s.iface && name == s.member; });
        if (shape == std::end(kSignalShapes)) return;  // another signal of the interface: not ours
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE(shape->type))) {
            log(LogLevel::Warning, kBluezTag,
                "the Bluetooth service sent " + std::string(name) + " with \"" +
                    g_variant_get_type_string(parameters) + "\", not \"" + shape->type + "\": dropped");
            return;
        }
        if (name == "InterfacesAdded") {
            self->onInterfacesAdded(parameters);
        } else if (name == "InterfacesRemoved") {
            self->onInterfacesRemoved(parameters);
        } else {
            // Only this signal is sent from the object it concerns; the other two name the object
            // in their parameters.
            self->onPropertiesChanged(path, parameters);
        }
    }

    static void onNameAppeared(GDBusConnection*, const gchar*, const gchar*, gpointer box) {
        // Runs whenever the service gains its name, so a restarted service is listed from scratch.
        if (auto self = static_cast<std::weak_ptr<BluezRadio>*>(box)->lock(); self && !self->isClosed())
            self->serviceAppeared();
    }
    static void onNameVanished(GDBusConnection*, const gchar*, gpointer box) {
        if (auto self = static_cast<std::weak_ptr<BluezRadio>*>(box)->lock(); self && !self->isClosed())
            self->serviceVanished();
    }

    bool isClosed() const {
        // Keeps signals that arrive between close and the end of doClose from changing anything.
        std::lock_guard lock(mutex_);
        return closed_;
    }

    const BluezSettings settings_;
    // Loop-thread only.
    GDBusConnection* connection_ = nullptr;
    std::vector<guint> subscriptions_;
    guint nameWatch_ = 0;

    mutable std::mutex mutex_;  // never held while calling the client or GDBus
    std::condition_variable firstState_;
    std::weak_ptr<RadioClient> client_;
    bool closed_ = false;
    ManagerState state_ = ManagerState::Unknown;
    // Separates an Unknown state that was never reported from one that was, for open's wait and
    // for setState.
    bool stateReported_ = false;
    std::string unavailable_;  // why the radio cannot be used, while it cannot
    bool serviceSeen_ = false;
    // The mirror: object path to interface to properties. Adapter choice and service lookup depend
    // on its being ordered by path.
    std::map<std::string, Interfaces> objects_;
    std::string adapterPath_;
    std::string adapterAddress_;
    // The devices of the chosen adapter that have an identifier; it follows from the mirror.
    std::map<Uuid, std::string> devicePaths_;
    // Entries are also added by connect on the caller's thread, so code on the loop needs the lock
    // even for reading.
    std::map<Uuid, Link> links_;
    // Only counts up, so no two links share a number, apart from the one doConnect puts back after
    // InProgress.
    std::uint64_t generations_ = 0;
    std::uint16_t mtu_ = kDefaultMtu;
    bool scanning_ = false;
    // StopDiscovery calls sent by doStopScan and not yet answered.
    int stopsPending_ = 0;
    bool sawDiscovering_ = false;
    std::optional<std::vector<Uuid>> scanFilter_;
    bool allowDuplicates_ = false;
    // Peripherals already reported in the running scan.
    std::set<Uuid> reported_;
    std::map<Uuid, int> lastRssi_;  // the service forgets a device's RSSI when discovery stops
};

}  // namespace

std::shared_ptr<RadioBackend> makeBluezRadio(const BluezSettings& settings) {
    return std::make_shared<BluezRadio>(settings);
}

Uuid bluezPeripheralIdentifier(std::string_view adapterAddress, std::string_view deviceAddress) {
    const auto device = parseAddress(deviceAddress);
    const auto adapter = parseAddress(adapterAddress);
    // One malformed address is enough to give the empty UUID, which identifierOfDeviceLocked takes
    // as no identifier.
    if (!device || !adapter) return Uuid();
    // Six bytes, four fixed ones and six more make the 16 of a UUID. Device AA:BB:CC:DD:EE:FF on
    // adapter 11:22:33:44:55:66 becomes AABBCCDD-EEFF-8000-8000-112233445566.
    Bytes bytes(device->begin(), device->end());
    bytes.insert(bytes.end(), {0x80, 0x00, 0x80, 0x00});  // version 8, RFC 4122 variant
    bytes.insert(bytes.end(), adapter->begin(), adapter->end());
    return Uuid::fromData(bytes);
}

}  // namespace vplatform::ble
