/*
 * Sets up a temporary folder of raw sample files with an ALSA configuration naming them, and runs
 * an emulated jack device against those files. Each step reads the new stereo frames from the
 * playback file, gives them to the device and appends one mono sample per frame to the capture
 * file. The two classes share nothing but the file paths, so the folder has to outlive the
 * stepping.
 */
#include "sim/devices/alsa_file_jack.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "alsa_jack_sense_plugin.h"

namespace sim {
namespace {

// Raw samples are little-endian 16-bit, written byte by byte so the files read the same anywhere.
void appendSamples(const std::string& path, const std::int16_t* samples, std::size_t n) {
    std::vector<char> bytes(n * 2);
    for (std::size_t i = 0; i < n; ++i) {
        // Unsigned first, so the shift brings down the plain high byte: -2 becomes 0xFFFE and is
        // written as FE FF.
        const auto v = static_cast<std::uint16_t>(samples[i]);
        bytes[i * 2] = static_cast<char>(v & 0xFF);
        bytes[i * 2 + 1] = static_cast<char>(v >> 8);
    }
    std::ofstream(path, std::ios::binary | std::ios::app)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::int16_t> readSamples(const std::string& path, std::size_t fromSample) {
    std::ifstream in(path, std::ios::binary);
    std::vector<std::int16_t> out;
    // A file that isn't there yet reads as no samples, not as an error.
    if (!in) return out;
    in.seekg(static_cast<std::streamoff>(fromSample * 2));
    unsigned char pair[2];
    // A lone last byte fails the two-byte read and is left out; a later call from the same offset
    // picks it up once its partner is written.
    while (in.read(reinterpret_cast<char*>(pair), 2))
        out.push_back(static_cast<std::int16_t>(static_cast<std::uint16_t>(pair[0] | (pair[1] << 8))));
    return out;
}

}  // namespace

AlsaFileJack::AlsaFileJack(bool jackSense, bool overruns) : jackSense_(jackSense) {
    std::string templ = (std::filesystem::temp_directory_path() / "vendamo-alsa-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's, so it needs a writable, NUL-terminated copy.
    std::vector<char> buffer(templ.begin(), templ.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data())) folder_ = buffer.data();
    config_ = folder_ + "/asound.conf";
    played_ = folder_ + "/played.raw";
    recorded_ = folder_ + "/recorded.raw";
    jacks_ = folder_ + "/jacks";
    trigger_ = folder_ + "/overrun";
    std::ofstream(recorded_, std::ios::binary);
    setJacks(true, true);
    // Playback writes through to a file; capture reads its samples from one (what the null device
    // captures is replaced by the file's, and the file's end reads as nothing).
    std::ofstream(config_) << "pcm." << kDevice << "_out {\n"
                           << "    type file\n"
                           << "    slave.pcm { type null }\n"
                           << "    file \"" << played_ << "\"\n"
                           << "    format \"raw\"\n"
                           << "}\n"
                           << "pcm." << kDevice << "_in {\n"
                           << "    type file\n"
                           << "    slave.pcm { type "
                           << (overruns ? "vendamo_overrun trigger \"" + trigger_ + "\"" : "null") << " }\n"
                           << "    file \"/dev/null\"\n"
                           << "    infile \"" << recorded_ << "\"\n"
                           << "    format \"raw\"\n"
                           << "}\n"
                           << "pcm." << kDevice << " {\n"
                           << "    type asym\n"
                           << "    playback.pcm \"" << kDevice << "_out\"\n"
                           << "    capture.pcm \"" << kDevice << "_in\"\n"
                           << "}\n"
                           << "pcm_type.vendamo_overrun { lib \"" << VSIM_ALSA_OVERRUN_PLUGIN << "\" }\n"
                           << "ctl_type.vendamo_jack_sense { lib \"" << VSIM_ALSA_JACK_SENSE_PLUGIN
                           << "\" }\n"
                           << "ctl." << kDevice << " { type vendamo_jack_sense state \"" << jacks_
                           << "\" }\n";
}

void AlsaFileJack::setJacks(bool headphones, bool microphone) const {
    std::ofstream(jacks_, std::ios::trunc) << (headphones ? '1' : '0') << (microphone ? '1' : '0');
}

void AlsaFileJack::overrunCapture() const { std::ofstream(trigger_) << '1'; }

// Taking the overrun deletes the trigger file, so its absence is the answer; this is also true
// before any overrun was requested.
bool AlsaFileJack::overrunTaken() const { return !std::filesystem::exists(trigger_); }

AlsaFileJack::~AlsaFileJack() {
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
}

vplatform::audio::JackBackendSettings AlsaFileJack::settings() const {
    vplatform::audio::JackBackendSettings settings;
    settings.kind = vplatform::audio::kJackBackendAlsa;
    settings.alsaDevice = kDevice;
    settings.alsaConfigFile = config_;
    if (jackSense_) settings.alsaControlDevice = kDevice;
    return settings;
}

void AlsaFileJack::appendRecorded(const std::vector<std::int16_t>& mono) const {
    appendSamples(recorded_, mono.data(), mono.size());
}

std::vector<std::int16_t> AlsaFileJack::played(unsigned channel) const {
    const auto all = readSamples(played_, 0);
    std::vector<std::int16_t> one;
    // Samples are interleaved left, right: channel 1 of frame 3 is sample 7.
    for (std::size_t frame = 0; frame < all.size() / 2; ++frame) one.push_back(all[frame * 2 + channel]);
    return one;
}

JackFileBridge::JackFileBridge(std::shared_ptr<vplatform::audio::JackDevice> device,
                               const AlsaFileJack& files, std::size_t leadFrames)
    : device_(std::move(device)),
      played_(files.playedPath()),
      recorded_(files.recordedPath()),
      lead_(leadFrames) {}

JackFileBridge::~JackFileBridge() { stop(); }

void JackFileBridge::step() {
    std::lock_guard lock(mutex_);
    std::vector<std::int16_t> answer;
    // Once only, before anything is heard, the device answers for the lead; this is what puts the
    // capture file ahead.
    if (!primed_) {
        answer.assign(lead_, 0);
        device_->answer(answer.data(), lead_);
        appendSamples(recorded_, answer.data(), lead_);
        primed_ = true;
    }
    // heard_ counts stereo frames while the offset is in samples: after 100 frames, reading
    // resumes at sample 200, byte 400.
    auto fresh = readSamples(played_, heard_ * 2);
    // Rounds down, so half a frame isn't counted in heard_ and is read again at the next step.
    const std::size_t frames = fresh.size() / 2;
    if (frames == 0) return;
    device_->listen(fresh.data(), frames, 2);
    heard_ += frames;
    // Exactly as many samples as frames heard keeps the lead constant: with a lead of 16384 and
    // 1000 frames heard, 17384 samples have been appended.
    answer.assign(frames, 0);
    device_->answer(answer.data(), frames);
    appendSamples(recorded_, answer.data(), frames);
}

void JackFileBridge::start() {
    // A second start while running returns here; assigning over a joinable std::thread would
    // terminate the program.
    if (running_.exchange(true)) return;
    thread_ = std::thread([this] {
        while (running_) {
            step();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
}

void JackFileBridge::stop() {
    running_ = false;
    // The joinable check lets stop() run twice or without a start, as happens when the destructor
    // follows an explicit stop.
    if (thread_.joinable()) thread_.join();
}

std::size_t JackFileBridge::framesHeard() const {
    std::lock_guard lock(mutex_);
    return heard_;
}

}  // namespace sim
