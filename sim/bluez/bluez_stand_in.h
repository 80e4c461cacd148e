#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/ble/gio_loop.h"
#include "platform/ble/simulated_radio.h"

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GDBusMethodInvocation GDBusMethodInvocation;
typedef struct _GVariant GVariant;
typedef struct _GError GError;

namespace sim {

struct BluezStandInOptions {
    std::string busAddress;  // the bus to serve on (a PrivateBus's address)
    std::string serviceName = "org.bluez";
    std::string adapterName = "hci0";
    std::string adapterAddress = "00:1A:7D:DA:71:13";
    bool withAdapter = true;  // false: the service runs with no adapter at all
    std::uint16_t mtu = 185;  // the ATT MTU every characteristic reports (the simulated radio's)
};

// A stand-in for the Linux Bluetooth service on a test's bus: the service's object model (the
// object manager at "/", org.bluez.Adapter1, Device1, GattService1 and GattCharacteristic1 objects
// at the service's paths, their properties and PropertiesChanged, InterfacesAdded and
// InterfacesRemoved) in front of the simulated radio, on which the emulated peripherals of sim/
// advertise. The stand-in is a central on that radio: what a client asks of the service is asked of
// the radio, and what the radio reports becomes objects, properties and signals. A client that leaves
// the bus (a host process that ended) takes its discovery session with it, as the service does, and a
// connection that no other client asked for ends too, so the device advertises again for the next.
class BluezStandIn {
  public:
    BluezStandIn(vplatform::ble::SimulatedRadio& air, BluezStandInOptions options);
    ~BluezStandIn();
    BluezStandIn(const BluezStandIn&) = delete;
    BluezStandIn& operator=(const BluezStandIn&) = delete;

    // Publishes the objects and takes the service name; false (with `why`) when either fails.
    bool start(std::string* why = nullptr);
    // Gives the name up and removes every object, as the service does when it exits.
    void stop();

    // The adapter is unplugged (its devices' objects and its own go) or plugged back in.
    void removeAdapter();
    void addAdapter();

    const std::string& adapterAddress() const { return options_.adapterAddress; }
    // The address under which an emulated peripheral appears ("C7:..."; a static random address).
    std::string addressOf(const vplatform::ble::Uuid& emulated) const;
    // A device the adapter knows without a scan (one paired earlier): its object is published now.
    void rememberDevice(const vplatform::ble::Uuid& emulated);
    // How many clients hold a discovery session; how many StartDiscovery calls it has taken.
    std::size_t discoverySessions() const;
    std::size_t discoveryStarts() const;

    // The ATT MTU an emulated peripheral's characteristics report from now on (the options' until then);
    // a connected device's characteristics announce the change.
    void setMtu(const vplatform::ble::Uuid& emulated, std::uint16_t mtu);
    // The object paths of an emulated peripheral and of one of its characteristics (empty while the
    // service lists no such characteristic).
    std::string devicePath(const vplatform::ble::Uuid& emulated) const;
    std::string characteristicPath(const vplatform::ble::Uuid& emulated,
                                   const vplatform::ble::Uuid& characteristic) const;
    // Sends a signal as the service, with parameters in GLib's text form of values (such as
    // "(objectpath '/org/bluez/hci0', @as [])"), whatever the interface says the signal carries: for
    // services that send what they should not. False when the text is not a value.
    bool emitSignal(const std::string& path, const std::string& iface, const std::string& member,
                    const std::string& parameters);

  private:
    class AirEvents;
    struct Mailbox;
    struct DeviceObj;
    struct ServiceObj;
    struct CharObj;

    // All on the loop.
    void onAirState(vplatform::ble::ManagerState state);
    void onAirDiscovered(const vplatform::ble::Uuid& id, const std::optional<std::string>& name,
                         const vplatform::ble::AdvertisementData& advertisement, int rssi);
    void onAirConnected(const vplatform::ble::Uuid& id);
    void onAirConnectFailed(const vplatform::ble::Uuid& id, const vplatform::Error& error);
    void onAirDisconnected(const vplatform::ble::Uuid& id);
    void onAirNotified(const vplatform::ble::Uuid& id, const vplatform::ble::Uuid& service,
                       const vplatform::ble::Uuid& characteristic, const vplatform::Bytes& value);

    void publishAdapter();
    void unpublishAdapter();
    DeviceObj& ensureDevice(const vplatform::ble::Uuid& emulated);
    void resolveGatt(const std::string& devicePath, std::uint64_t generation);
    void publishGatt(const std::string& devicePath, std::uint64_t generation,
                     const std::vector<vplatform::ble::GattService>& table);
    // The device's connection is over: its GATT objects go and what waited on it fails.
    void dropConnection(DeviceObj& device);
    void removeDevice(const std::string& path);
    void restartScan();
    void endDiscovery();

    void handleAdapter(const std::string& method, GVariant* parameters, const std::string& sender,
                       GDBusMethodInvocation* invocation);
    void handleDevice(const std::string& path, const std::string& method, const std::string& sender,
                      GDBusMethodInvocation* invocation);
    // A client left the bus: its discovery session ends, and the connections it made are dropped.
    void clientGone(const std::string& client);
    void handleCharacteristic(const std::string& path, const std::string& method, GVariant* parameters,
                              GDBusMethodInvocation* invocation);
    void handleObjectManager(const std::string& method, GDBusMethodInvocation* invocation);

    GVariant* propertiesOf(const std::string& path, const std::string& iface) const;
    GVariant* interfacesOf(const std::string& path) const;
    void emitChanged(const std::string& path, const char* iface, const std::vector<std::string>& names);
    void emitAdded(const std::string& path);
    void emitRemoved(const std::string& path, const std::vector<std::string>& ifaces);
    bool registerObject(const std::string& path, const char* iface);
    void unregisterObject(const std::string& path);

    static void onMethodCall(GDBusConnection*, const char* sender, const char* path, const char* iface,
                             const char* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                             void* self);
    static GVariant* onGetProperty(GDBusConnection*, const char* sender, const char* path, const char* iface,
                                   const char* property, GError** error, void* self);
    static int onSetProperty(GDBusConnection*, const char* sender, const char* path, const char* iface,
                             const char* property, GVariant* value, GError** error, void* self);
    static void onNameOwnerChanged(GDBusConnection*, const char* sender, const char* path, const char* iface,
                                   const char* signal, GVariant* parameters, void* self);

    vplatform::ble::SimulatedRadio& air_;
    const BluezStandInOptions options_;
    std::unique_ptr<vplatform::ble::GioLoop> loop_;
    std::shared_ptr<Mailbox> mailbox_;
    std::shared_ptr<AirEvents> events_;
    std::shared_ptr<vplatform::ble::RadioBackend> port_;

    // Loop only, save the counts read under the loop's wait.
    GDBusConnection* connection_ = nullptr;
    std::uint32_t ownerWatch_ = 0;  // the bus's NameOwnerChanged subscription
    std::string adapterPath_;
    bool adapterPublished_ = false;
    bool powered_ = false;
    std::map<std::string, std::uint32_t> registrations_;  // "path|iface" -> id
    std::map<std::string, std::unique_ptr<DeviceObj>> devices_;
    std::map<std::string, std::unique_ptr<ServiceObj>> services_;
    std::map<std::string, std::unique_ptr<CharObj>> characteristics_;
    std::map<std::string, bool> sessions_;                              // client -> duplicates wanted
    std::map<std::string, std::vector<vplatform::ble::Uuid>> filters_;  // client -> services wanted
    std::map<std::string, bool> duplicatesWanted_;                      // client -> its filter's choice
    std::map<vplatform::ble::Uuid, std::uint16_t> mtus_;                // emulated -> its own MTU
    bool scanning_ = false;
    std::size_t starts_ = 0;
    std::uint64_t generations_ = 0;
};

}  // namespace sim
