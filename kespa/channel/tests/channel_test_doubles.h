/*
 * Builds reader frames from hex text and records what CH3_GenericChannelController does with them
 * at both of its ends. FakeBTv4Link stands below the controller and keeps the dictionaries it is
 * asked to send; RecordingDelegate stands above and keeps the callbacks as short strings. Both
 * store under a mutex and hand out copies, so a test can read them while callbacks arrive on
 * another thread. The delegate's controller pointer has to be set before the first callback, or
 * the recorded frames stay empty.
 */
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "kespa/channel/ch3_channel_links.h"
#include "kespa/channel/ch3_generic_channel_controller.h"
#include "kespa/channel/codec/ch3_crc.h"
#include "kespa/channel/codec/ch3_hex.h"

namespace draviton::test_support {

using vplatform::Bytes;
using vplatform::Value;

inline Bytes h(std::string_view text) { return ch3_hex::decode(text); }
inline std::string hex(std::span<const std::uint8_t> b) { return ch3_hex::encode(b); }
inline Value bin(std::string_view text) { return Value::binary(h(text)); }

// The CRC is computed before it is appended, so b must already hold all the bytes it is to cover.
inline Bytes withCrc(Bytes b) {
    b.push_back(CH3_getCRC8_CCITT(b));
    return b;
}
// A C11 frame from the reader: two header bytes, the length, the channel data and the CRC-8.
inline Bytes c11Frame(const Bytes& data, std::uint8_t header1 = 0x00) {
    // The length counts data alone, high byte first: 300 bytes give 0x01 0x2C. It has 16 bits, so
    // data may not exceed 65535 bytes.
    Bytes f{header1, 0x00, static_cast<std::uint8_t>(data.size() >> 8),
            static_cast<std::uint8_t>(data.size())};
    f.insert(f.end(), data.begin(), data.end());
    // The CRC covers the header and length bytes as well as the data.
    return withCrc(f);
}

// The protocol controller above the channel: records every callback with the frame the validator
// was reading at that moment and the thread it came on.
class RecordingDelegate final : public CH3_GenericChannelControllerDelegate {
  public:
    struct Call {
        std::string what;
        std::string frame;  // hex of the frame being validated
        std::thread::id thread;
        Value dict;
    };
    std::weak_ptr<CH3_GenericChannelController> controller;
    // Empty by default, so respondsTo answers true for whatever it is asked until a test inserts a
    // name.
    std::set<std::string> missing;  // selectors it does not implement

    bool respondsTo(std::string_view selector) const override {
        return !missing.count(std::string(selector));
    }
    void onEvent(std::int32_t event) override { add("event " + std::to_string(event)); }
    void onAudioStateChange(std::int32_t state) override { add("state " + std::to_string(state)); }
    void onDataReceivedData(std::uint8_t id, const Bytes& data) override {
        add("data " + hex(Bytes{id}) + " " + hex(data));
    }
    void onDataReceivedDataCResendByte(std::uint8_t id, const Bytes& data, std::uint8_t resend) override {
        add("resend " + hex(Bytes{id}) + " " + hex(data) + " " + hex(Bytes{resend}));
    }
    void onDataReceivedDataCmdDataDict(std::uint8_t id, const Bytes& data, const Value& dict) override {
        add("cmdDict " + hex(Bytes{id}) + " " + hex(data), dict);
    }
    void onDataReceived(const Value& dict) override { add("dict", dict); }
    void onDevicePlugged() override { add("plugged"); }
    void onDeviceUnplugged() override { add("unplugged"); }

    std::vector<Call> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    std::size_t count(const std::string& what) const {
        std::size_t n = 0;
        // Compares the whole text, so asking for "event 1" does not count "event 10".
        for (const auto& c : calls()) n += c.what == what;
        return n;
    }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& c : calls()) out.push_back(c.what);
        return out;
    }
    // The frames handed to the validator: one per result or event.
    std::vector<std::string> frames() const {
        std::vector<std::string> out;
        for (const auto& c : calls()) {
            // rfind from position 0 can match only at the start, which makes it a prefix test that
            // takes events whatever their number.
            if (c.what == "dict" || c.what.rfind("event", 0) == 0) out.push_back(c.frame);
        }
        return out;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        calls_.clear();
    }

  private:
    void add(std::string what, Value dict = Value()) {
        // The frame is fetched before mutex_ is taken, so the recorder is not locked while it
        // calls into the controller.
        std::string frame;
        if (auto c = controller.lock()) {
            frame = c->getDebugHexString_ReceivedByte();
            // Keeps what follows the last colon: "a:b:0102" gives "0102". Text without a colon
            // stays whole.
            if (auto colon = frame.rfind(':'); colon != std::string::npos) frame = frame.substr(colon + 1);
        }
        std::lock_guard lock(mutex_);
        calls_.push_back({std::move(what), std::move(frame), std::this_thread::get_id(), std::move(dict)});
    }
    mutable std::mutex mutex_;
    std::vector<Call> calls_;
};

// A BLE link that records what the controller asks it to send.
class FakeBTv4Link final : public CH3_BTv4Link {
  public:
    void setDelegate(std::weak_ptr<CH3_GenericChannelController> c) override { controller = c; }
    void setBTv4ObjBBProjectCode(std::int32_t code) override { projectCode = code; }
    bool isConnectedBTv4Device() const override { return connected; }
    void sendBTv4DataWithDict(const Value& dict) override {
        std::lock_guard lock(mutex_);
        sends_.push_back(dict);
    }
    std::vector<Value> sends() const {
        std::lock_guard lock(mutex_);
        return sends_;
    }
    // Atomic, so a test can drop the link while another thread asks for its state.
    std::atomic<bool> connected{true};
    std::weak_ptr<CH3_GenericChannelController> controller;
    std::int32_t projectCode = -1;

  private:
    mutable std::mutex mutex_;
    std::vector<Value> sends_;
};

}  // namespace draviton::test_support
