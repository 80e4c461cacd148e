/*
 * Two recording doubles, each joining a bridge interface, which the code under test calls, with a
 * shared call log, which the test reads back. Methods do not contact a device or call back into
 * the delegate. A test that wants a device answer fetches the stored delegate and invokes it
 * itself. Channel and delegate are held weakly, so their owners must keep them alive for as long
 * as a test relies on them.
 */
#pragma once

// Stand-ins for the two legacy controllers: each call is kept as text (its name and, where it has
// them, its arguments), and taking over the channel selects the legacy project code as the real
// drivers do.

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "kespa/channel/ch3_generic_channel_controller.h"
#include "kespa/channel/codec/ch3_hex.h"
#include "kespa/controller/legacy-bridge/emv_device3_legacy_controllers.h"

namespace draviton::test {

// Entries stay in the order in which add() obtained the lock, so a test can check sequence as well
// as content. One mutex guards the list, which lets calls arrive on one thread while a test reads
// on another.
class LegacyCallLog {
  public:
    void add(std::string call) {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
    }
    // Returns a copy made under the lock, so the caller can walk it while further calls are being
    // added. A later add() or clear() does not change a copy already taken.
    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    // Drops the entries only; a delegate set earlier on the double stays in place, so a test can
    // clear after its setup and go on.
    void clear() {
        std::lock_guard lock(mutex_);
        calls_.clear();
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
};

class RecordingOroSwipe final : public EmvDevice3_EmvSwOldProtocl_Bridge, public LegacyCallLog {
  public:
    // With the default empty pointer, takeover is still logged but no project code is set, which
    // suits tests that have no channel.
    explicit RecordingOroSwipe(std::weak_ptr<CH3_GenericChannelController> channel = {})
        : channel_(std::move(channel)) {}

    // Not logged, so setting a delegate adds no entry to an expected call list.
    void setDelegate(std::weak_ptr<EmvDevice3_EmvSwOldProtocl_MainControllerDelegate> d) override {
        std::lock_guard lock(delegateMutex_);
        delegate_ = std::move(d);
    }
    // Gives null before a delegate is set and after its owner has released it, so check the result
    // before use. While the returned pointer is held, the delegate stays alive.
    std::shared_ptr<EmvDevice3_EmvSwOldProtocl_MainControllerDelegate> delegate() const {
        std::lock_guard lock(delegateMutex_);
        return delegate_.lock();
    }
    void updateControllerDelegateSetting() override {
        add("updateControllerDelegateSetting");
        // The log entry is written first and its lock released before the channel is called. An
        // expired channel is skipped.
        if (auto c = channel_.lock()) c->setBBProjectCode(4);
    }
    void getDeviceInfo() override { add("getDeviceInfo"); }
    void isDeviceHere() override { add("isDeviceHere"); }
    void getKsn() override { add("getKsn"); }
    void checkCard(const vplatform::Value& v) override { add("checkCard(" + v.dump() + ")"); }
    void cancelCheckCard() override { add("cancelCheckCard"); }
    void startEmv(std::int32_t option) override { add("startEmv(" + std::to_string(option) + ")"); }
    void startEmvWithData(const vplatform::Value& v) override { add("startEmvWithData(" + v.dump() + ")"); }
    bool setAmount(const vplatform::Value& v) override {
        add("setAmount(" + v.dump() + ")");
        // Every amount is accepted, so callers see only the success path here.
        return true;
    }
    void cancelSetAmount() override { add("cancelSetAmount"); }
    void sendTerminalTime(const std::string& t) override { add("sendTerminalTime(" + t + ")"); }
    void selectApplication(std::int32_t i) override { add("selectApplication(" + std::to_string(i) + ")"); }
    void cancelSelectApplication() override { add("cancelSelectApplication"); }
    void sendVerifyIDResult(bool ok) override {
        // The flag becomes 1 or 0, so true gives "sendVerifyIDResult(1)". The std::string wrapper
        // is needed because two plain literals cannot be joined with +.
        add(std::string("sendVerifyIDResult(") + (ok ? "1" : "0") + ")");
    }
    void sendFinalConfirmResult(bool ok) override {
        add(std::string("sendFinalConfirmResult(") + (ok ? "1" : "0") + ")");
    }
    void sendOnlineProcessResult(const std::string& t) override { add("sendOnlineProcessResult(" + t + ")"); }
    void sendServerConnectivity(bool ok) override {
        add(std::string("sendServerConnectivity(") + (ok ? "1" : "0") + ")");
    }
    void sendPinEntryResult(const std::string& pin) override { add("sendPinEntryResult(" + pin + ")"); }
    void cancelPinEntry() override { add("cancelPinEntry"); }
    void bypassPinEntry() override { add("bypassPinEntry"); }
    void encryptPinPan(const std::string& pin, const std::string& pan) override {
        // Arguments are joined by a bare comma without escaping: "12" and "34" give
        // "encryptPinPan(12,34)".
        add("encryptPinPan(" + pin + "," + pan + ")");
    }
    void encryptData(const std::string& d) override { add("encryptData(" + d + ")"); }

  private:
    // Fixed at construction, so it can be locked from several threads without a mutex.
    const std::weak_ptr<CH3_GenericChannelController> channel_;
    mutable std::mutex delegateMutex_;
    std::weak_ptr<EmvDevice3_EmvSwOldProtocl_MainControllerDelegate> delegate_;
};

class RecordingOroPad final : public EmvDevice3_WPOldProtocl_Bridge, public LegacyCallLog {
  public:
    explicit RecordingOroPad(std::weak_ptr<CH3_GenericChannelController> channel = {})
        : channel_(std::move(channel)) {}

    void setDelegate(std::weak_ptr<EmvDevice3_WPOldProtocl_MainControllerDelegate> d) override {
        std::lock_guard lock(delegateMutex_);
        delegate_ = std::move(d);
    }
    std::shared_ptr<EmvDevice3_WPOldProtocl_MainControllerDelegate> delegate() const {
        std::lock_guard lock(delegateMutex_);
        return delegate_.lock();
    }
    // The integer argument is left out of the entry, so a test matches the bare name. This double
    // selects project code 7, where the other one selects 4.
    void updateControllerDelegateSetting(std::int32_t) override {
        add("updateControllerDelegateSetting");
        if (auto c = channel_.lock()) c->setBBProjectCode(7);
    }
    void clearCurrDeviceInfoDictionary() override { add("clearCurrDeviceInfoDictionary"); }
    void testCommandFormat() override { add("testCommandFormat"); }
    void getDeviceInfo() override { add("getDeviceInfo"); }
    void forceDisconnectBTv2_OldCmdFormat() override { add("forceDisconnectBTv2_OldCmdFormat"); }
    void checkCard(const vplatform::Value& v) override { add("checkCard(" + v.dump() + ")"); }
    void cancelCheckCard() override { add("cancelCheckCard"); }
    void startEmvWithDataTlvDataDict(const vplatform::Value& v, const vplatform::Value& pieces) override {
        std::string names;
        // Only the names of the pieces are logged, in the order items() yields them; their values
        // are not. Names "a" and "b" give "a,b", and an empty set leaves nothing after the
        // semicolon.
        for (const auto& [name, piece] : pieces.items()) names += (names.empty() ? "" : ",") + name;
        add("startEmvWithDataTlvDataDict(" + v.dump() + ";" + names + ")");
    }
    bool setAmount(const vplatform::Value& v) override {
        add("setAmount(" + v.dump() + ")");
        return true;
    }
    void cancelSetAmount() override { add("cancelSetAmount"); }
    void enableInputAmount(const vplatform::Value& v) override { add("enableInputAmount(" + v.dump() + ")"); }
    void disableInputAmount() override { add("disableInputAmount"); }
    void selectApplication(std::int32_t i) override { add("selectApplication(" + std::to_string(i) + ")"); }
    void cancelSelectApplication() override { add("cancelSelectApplication"); }
    void sendVerifyIDResult(bool ok) override {
        add(std::string("sendVerifyIDResult(") + (ok ? "1" : "0") + ")");
    }
    void sendFinalConfirmResult(bool ok) override {
        add(std::string("sendFinalConfirmResult(") + (ok ? "1" : "0") + ")");
    }
    void sendOnlineProcessResult(const std::string& t) override { add("sendOnlineProcessResult(" + t + ")"); }
    void sendServerConnectivity(bool ok) override {
        add(std::string("sendServerConnectivity(") + (ok ? "1" : "0") + ")");
    }
    void startPinEntry(const vplatform::Bytes& payload) override {
        // The payload is raw bytes, so it is hex-encoded to keep the entry readable and comparable
        // as text.
        add("startPinEntry(" + ch3_hex::encode(payload) + ")");
    }
    void cancelPinEntry() override { add("cancelPinEntry"); }
    void bypassPinEntry() override { add("bypassPinEntry"); }
    void encryptData(const std::string& d) override { add("encryptData(" + d + ")"); }

  private:
    const std::weak_ptr<CH3_GenericChannelController> channel_;
    // Separate from the log's mutex, so reading the delegate never waits for a log operation;
    // mutable because delegate() is const.
    mutable std::mutex delegateMutex_;
    std::weak_ptr<EmvDevice3_WPOldProtocl_MainControllerDelegate> delegate_;
};

}  // namespace draviton::test
