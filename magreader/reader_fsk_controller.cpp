/*
 * Turns recorded samples into one checked packet and then into card fields. StartDecode copies the
 * recent window out of the shared ring, DecodeSamples feeds it to the Manchester decoder, and
 * AcceptPacket overwrites the single result buffer with each finished packet until NeedRetry is
 * satisfied. The getters keep no parsed values: they read fixed offsets of that buffer, choosing a
 * layout by its first byte, so they belong after an accepted packet and before the next decode
 * clears it.
 */
#include "magreader/reader_fsk_controller.h"

#include <algorithm>
#include <memory>

#include "magreader/reader_check_format.h"
#include "magreader/reader_manchester_decoder.h"
#include "magreader/reader_wav_buffer.h"
#include "platform/core/hex.h"

namespace draviton {
namespace {

// Cancellation is looked at this often while samples are fed.
constexpr std::size_t kCancelCheckEvery = 4096;

// Byte offsets of the card layouts.
constexpr int kPanLength = 1;
constexpr int kPanFirstSix = 2;
constexpr int kPanLastFour = 5;
constexpr int kExpirySecondPair = 7;
constexpr int kExpiryFirstPair = 8;
// The card layout is contiguous: the name at 9 takes 26 bytes up to the KSN at 35, whose 10 bytes
// lead to the lengths at 45 and 46, and 120 track bytes from 47 end where the service code starts,
// at 167.
constexpr int kName = 9;
constexpr int kNameLength = 26;
constexpr int kKsnA = 35;
constexpr int kKsnLength = 10;
constexpr int kTrack1LengthA = 45;
constexpr int kTrack2LengthA = 46;
constexpr int kTracksA = 47;
constexpr int kServiceCode = 167;
constexpr int kKsnE = 1;
constexpr int kTrack1LengthE = 11;
constexpr int kTrack2LengthE = 12;
constexpr int kTracksE = 13;
constexpr int kKsnCount = 1;
constexpr int kKsnBytes = 2;
constexpr int kTracksShort = 120;
constexpr int kTracksLong = 128;
constexpr int kMaskedPanMinimum = 12;

char digit(std::uint8_t nibble) { return static_cast<char>(0x30 + nibble); }

}  // namespace

bool Reader_isValidPacketResult(int length, std::uint8_t first) {
    const Reader_PacketFormat* format = Reader_findPacketFormat(first);
    return format && length >= format->length;
}

Reader_FskController::~Reader_FskController() {
    Reader_wipeSamples(samples_.data(), samples_.size());
    std::fill(ucResult_.begin(), ucResult_.end(), 0);
}

void Reader_FskController::ClearResult() {
    iResultLen_ = 0;
    ucResult_.fill(0);
}

int Reader_FskController::StartDecode() {
    setStatus(StatusDecoding);
    cancelled_.store(false);
    ClearResult();
    if (decodeSource_ == 0 && wavBuffer_) {
        wavBuffer_->CircularBuf2Buffer(kWindowSamples);
        samples_.assign(wavBuffer_->buffer(), wavBuffer_->buffer() + wavBuffer_->bufferCount());
        DecodeSamples(samples_);
        Reader_wipeSamples(samples_.data(), samples_.size());
    }
    // Read before the status goes idle, because from then on another thread may use the result.
    const int length = iResultLen_;
    setStatus(StatusIdle);
    return length;
}

// A packet that fails its check does not end the search: the next one in the window replaces it,
// and if none is better the last failure is the answer. Cancellation is tested at samples 0, 4096,
// 8192 and so on, about every 93 ms of signal, and leaves the latest result in place.
int Reader_FskController::DecodeSamples(std::span<const std::int16_t> samples) {
    auto decoder = std::make_unique<Reader_ManchesterRealTimeDecoder>();
    decoder->SetDataRate(Reader_ManchesterDataRate2000);
    decoder->SetEndDetectingMethod(Reader_ManchesterStateEndOnSignalLoss);
    std::array<std::uint8_t, kResultSize> packet;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        if (i % kCancelCheckEvery == 0 && cancelled_.load()) break;
        if (!decoder->InputSample(samples[i])) continue;
        const int n = decoder->GetPacket(packet.data(), kResultSize);
        AcceptPacket(std::span<const std::uint8_t>(packet.data(), static_cast<std::size_t>(n)));
        if (!NeedRetry()) break;
    }
    return iResultLen_;
}

// The buffer is not cleared between packets, so bytes beyond n may belong to an earlier one; the
// check may reduce the result to a single status or marker byte.
int Reader_FskController::AcceptPacket(std::span<const std::uint8_t> packet) {
    const std::size_t n = std::min<std::size_t>(packet.size(), kResultSize);
    std::copy_n(packet.begin(), n, ucResult_.begin());
    iResultLen_ = static_cast<int>(n);
    // An empty packet is judged by the first byte the previous one left in the buffer.
    iResultLen_ = Reader_CheckFormat::CheckPackagePackageLength(ucResult_, iResultLen_);
    return iResultLen_;
}

// A timeout or error status from the reader ends the search; another one-byte result, such as the
// marker of a failed CRC, leaves room for a good packet later in the window.
bool Reader_FskController::NeedRetry() const {
    const std::uint8_t f = first();
    if (iResultLen_ == 1) return f != kReaderStatusTimeout && f != kReaderStatusError;
    return !Reader_isValidPacketResult(iResultLen_, f);
}

std::string Reader_FskController::GetDecodedResult() const {
    return std::string(reinterpret_cast<const char*>(ucResult_.data()),
                       static_cast<std::size_t>(iResultLen_));
}

// The start is clamped first and the count then to what remains, so no offset reads past the
// buffer: offset 2040 with count 20 gives 8 bytes, 16 hexadecimal characters.
std::string Reader_FskController::hexAt(int offset, int count) const {
    const int from = std::clamp(offset, 0, kResultSize);
    const int n = std::clamp(count, 0, kResultSize - from);
    return vplatform::hex::encode(vplatform::ByteView(ucResult_.data() + from, static_cast<std::size_t>(n)));
}

std::string Reader_FskController::GetFormatID() const {
    const Reader_PacketFormat* format = Reader_findPacketFormat(first());
    return format ? format->formatText : "00";
}

std::string Reader_FskController::GetKSN() const {
    if (first() == 0x02) return GetKsnFormat_0x02();
    if (first() == 0x45) return GetKsnFormat_0x45();
    return GetKsnFormat8();
}

std::string Reader_FskController::GetKsnFormat8() const { return hexAt(kKsnA, kKsnLength); }

std::string Reader_FskController::GetKsnFormat_0x45() const { return hexAt(kKsnE, kKsnLength); }

std::string Reader_FskController::GetKsnFormat_0x02() const {
    // The packet holds ten KSN bytes before its CRC; a larger count is cut there.
    return hexAt(kKsnBytes, std::min<int>(ucResult_[kKsnCount], kKsnLength));
}

std::string Reader_FskController::GetLast4DigitPan() const {
    if (first() == 0x45) return "";
    return GetLast4DigitPanFormat8();
}

// The minimum keeps the fill count from going negative, as ten digits are always shown: a length
// byte of 16 gives six digits, six X and four digits, while 8 is raised to 12 and gives two X.
std::string Reader_FskController::GetLast4DigitPanFormat8() const {
    const int length = std::max<int>(ucResult_[kPanLength], kMaskedPanMinimum);
    std::string masked;
    masked.reserve(static_cast<std::size_t>(length));
    for (int i = kPanFirstSix; i < kPanFirstSix + 3; ++i) {
        masked.push_back(digit(ucResult_[static_cast<std::size_t>(i)] >> 4));
        masked.push_back(digit(ucResult_[static_cast<std::size_t>(i)] & 0x0F));
    }
    masked.append(static_cast<std::size_t>(length - 10), 'X');
    for (int i = kPanLastFour; i < kPanLastFour + 2; ++i) {
        masked.push_back(digit(ucResult_[static_cast<std::size_t>(i)] >> 4));
        masked.push_back(digit(ucResult_[static_cast<std::size_t>(i)] & 0x0F));
    }
    return masked;
}

std::string Reader_FskController::GetExpiryDate() const {
    if (first() == 0x45) return "";
    return GetExpiryDateFormat8();
}

// The packet stores the pairs in reverse: 0x12 at byte 7 and 0x30 at byte 8 give "3012".
std::string Reader_FskController::GetExpiryDateFormat8() const {
    const std::uint8_t firstPair = ucResult_[kExpiryFirstPair];
    const std::uint8_t secondPair = ucResult_[kExpirySecondPair];
    return {digit(firstPair >> 4), digit(firstPair & 0x0F), digit(secondPair >> 4), digit(secondPair & 0x0F)};
}

std::string Reader_FskController::GetName() const {
    if (first() == 0x45) return "";
    return GetNameFormat8();
}

// The result is always 26 characters long: bytes outside 0x20 to 0x7F become spaces, and nothing
// is trimmed.
std::string Reader_FskController::GetNameFormat8() const {
    std::string name(kNameLength, ' ');
    for (int i = 0; i < kNameLength; ++i) {
        const std::uint8_t b = ucResult_[static_cast<std::size_t>(kName + i)];
        if (b >= 0x20 && b <= 0x7F) name[static_cast<std::size_t>(i)] = static_cast<char>(b);
    }
    return name;
}

std::string Reader_FskController::GetServiceCode() const {
    if (first() == 0x52) return GetServiceCode_0x52();
    return "";
}

std::string Reader_FskController::GetServiceCode_0x52() const {
    // Bytes 0x20 0x1F encode as "201F", which is then cut to "201".
    std::string code = hexAt(kServiceCode, 2);
    code.resize(3);  // both digits of the first byte and the high digit of the second
    return code;
}

int Reader_FskController::GetTrack1Length() const {
    return ucResult_[first() == 0x45 ? kTrack1LengthE : kTrack1LengthA];
}

int Reader_FskController::GetTrack2Length() const {
    return ucResult_[first() == 0x45 ? kTrack2LengthE : kTrack2LengthA];
}

std::string Reader_FskController::GetEncTrack1() const {
    if (first() == 0x45) return GetEncTrack1Format0x45();
    if (first() == 0x31) return GetEncTrack1Format0x31();
    return GetEncTrack1Format8();
}

std::string Reader_FskController::GetEncTrack1Format8() const { return hexAt(kTracksA, kTracksShort); }

// With 128 bytes the tracks run up to offset 174, over the place where the 0x52 layout keeps its
// service code, so that field cannot be read from this format.
std::string Reader_FskController::GetEncTrack1Format0x31() const { return hexAt(kTracksA, kTracksLong); }

std::string Reader_FskController::GetEncTrack1Format0x45() const { return hexAt(kTracksE, kTracksLong); }

}  // namespace draviton
