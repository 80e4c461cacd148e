#pragma once

// The decode job of one recording: on a thread of its own it runs the Manchester decoder over the
// newest 1.3 s of recorded samples, checks every packet the decoder finishes and keeps the result:
// an accepted packet, a one-byte status or marker, or nothing. The field getters read the card
// fields of an accepted packet, each picking its byte layout from the first byte.
//
// Threads: StartDecode writes the result and then sets `status` back to 0 (release); the poll reads
// the result only after it has seen 0 (acquire). cancel() may be called from any thread.

#include <array>
#include <atomic>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace draviton {

class Reader_WavBuffer;

// Whether a result of length `length` starting with `first` is an accepted card or KSN packet.
bool Reader_isValidPacketResult(int length, std::uint8_t first);

class Reader_FskController {
  public:
    static constexpr int kResultSize = 2048;
    static constexpr int kWindowSamples = 57330;  // 1.3 s at 44100 samples/s
    enum Status : int { StatusIdle = 0, StatusQueued = 1, StatusDecoding = 2 };

    Reader_FskController() = default;
    ~Reader_FskController();
    Reader_FskController(const Reader_FskController&) = delete;
    Reader_FskController& operator=(const Reader_FskController&) = delete;

    void SetWavBuffer(Reader_WavBuffer* buffer) { wavBuffer_ = buffer; }

    // Runs a whole decode and returns the result length.
    int StartDecode();
    // Decodes `samples` as StartDecode does with the recorded ones (used by StartDecode).
    int DecodeSamples(std::span<const std::int16_t> samples);
    // Takes one packet from the decoder: copies at most 2048 bytes and checks them. Returns the new
    // result length (the packet's length, or 1 with a status or marker byte).
    int AcceptPacket(std::span<const std::uint8_t> packet);
    // Whether the job should keep looking after the current result.
    bool NeedRetry() const;
    void ClearResult();
    // Ends a running decode at its next check; the next StartDecode clears it.
    void cancel() { cancelled_.store(true); }

    std::string GetDecodedResult() const;
    const std::uint8_t* GetDecodedReultsPtr() const { return ucResult_.data(); }
    const std::uint8_t* GetResultPtr() const { return ucResult_.data(); }
    int GetDecodedResultLength() const { return iResultLen_; }

    int status() const { return status_.load(std::memory_order_acquire); }
    void setStatus(int status) { status_.store(status, std::memory_order_release); }
    int decodeSource() const { return decodeSource_; }

    // Field getters (only meaningful after an accepted packet; never read past the result buffer).
    std::string GetFormatID() const;
    std::string GetKSN() const;
    std::string GetKsnFormat8() const;
    std::string GetKsnFormat_0x45() const;
    std::string GetKsnFormat_0x02() const;
    std::string GetLast4DigitPan() const;
    std::string GetLast4DigitPanFormat8() const;
    std::string GetExpiryDate() const;
    std::string GetExpiryDateFormat8() const;
    std::string GetName() const;
    std::string GetNameFormat8() const;
    std::string GetServiceCode() const;
    std::string GetServiceCode_0x52() const;
    int GetTrack1Length() const;
    int GetTrack2Length() const;
    int GetTrack3Length() const { return 0; }
    std::string GetEncTrack1() const;
    std::string GetEncTrack1Format8() const;
    std::string GetEncTrack1Format0x31() const;
    std::string GetEncTrack1Format0x45() const;

  private:
    std::uint8_t first() const { return ucResult_[0]; }
    std::string hexAt(int offset, int count) const;

    std::array<std::uint8_t, kResultSize> ucResult_{};
    int iResultLen_ = 0;
    std::atomic<int> status_{StatusIdle};
    std::atomic<bool> cancelled_{false};
    Reader_WavBuffer* wavBuffer_ = nullptr;
    int decodeSource_ = 0;  // 0: the samples in memory
    std::vector<std::int16_t> samples_;
};

}  // namespace draviton
