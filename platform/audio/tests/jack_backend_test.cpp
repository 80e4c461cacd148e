/*
 * Runs one set of jack tests against three backends, then tests how a backend is chosen and what
 * happens when its device changes. The shared tests work through a hooks object that plugs in a
 * scripted microphone line, pulls it out and reads back what the jack heard. Most tests pump
 * cycles by hand; one lets the real-time pump run. The later fixture drives the hardware directly
 * with WAV files, ALSA configurations and a fake backend. All share one hardware object, so both
 * fixtures reset it around a test.
 */
#include "platform/audio/jack_backend.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <vector>

#include "platform/audio/alsa_jack.h"
#include "platform/audio/emulated_jack.h"
#include "platform/audio/tests/audio_test_support.h"
#include "platform/audio/wav_file_jack.h"
#include "platform/core/notification_center.h"
#include "platform/runtime/semaphore.h"
#include "platform/runtime/tests/real_time_wait.h"
#include "sim/devices/alsa_file_jack.h"

namespace vplatform::audio {
namespace {

using Samples = std::vector<std::int16_t>;
constexpr std::size_t kFrames = 64;  // per cycle in these tests

// One folder, not nested: a parameterised test's name holds a '/', and removing the inner folder would
// leave the outer one behind in the temporary directory after every run.
std::filesystem::path scratchFolder(std::string name) {
    std::replace(name.begin(), name.end(), '/', '-');
    // The process id keeps test processes that run at the same time out of each other's folders.
    auto dir =
        std::filesystem::temp_directory_path() / ("jack-test-" + std::to_string(::getpid()) + "-" + name);
    std::filesystem::create_directories(dir);
    return dir;
}

void writeFile(const std::filesystem::path& path, const Bytes& bytes) {
    // The stream is a temporary that closes at the end of the statement, so the file is complete
    // when the function returns.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// What a test does to the jack from outside, for one backend: something comes into the jack with
// what its microphone line will carry, it goes, and what reached the headphone output is read back.
class JackHooks {
  public:
    virtual ~JackHooks() = default;
    // The line carries `answer` from the next cycle on, then silence.
    virtual void plugIn(const Samples& answer) = 0;
    virtual void pullOut() = 0;
    // Every sample of one channel (0 left, 1 right) that reached the jack so far.
    virtual Samples heard(unsigned channel) = 0;
};

// A device on the emulated jack that says its piece and keeps all it hears.
class ScriptedDevice final : public JackDevice {
  public:
    explicit ScriptedDevice(Samples answer) : answer_(std::move(answer)) {}
    void answer(std::int16_t* recorded, std::size_t frames) override {
        std::lock_guard lock(mutex_);
        // The loop may end early, which leaves the rest of the buffer as it arrived: zeroed. An
        // answer of 100 samples fills one cycle of 64 and 36 frames of the next.
        for (std::size_t i = 0; i < frames && sent_ < answer_.size(); ++i) recorded[i] = answer_[sent_++];
    }
    void listen(const std::int16_t* played, std::size_t frames, unsigned channels) override {
        std::lock_guard lock(mutex_);
        for (std::size_t i = 0; i < frames; ++i) {
            left_.push_back(played[i * channels]);
            // The last sample of a frame is the right one in stereo; with one channel it is the
            // same sample as the left.
            right_.push_back(played[i * channels + channels - 1]);
        }
    }
    Samples heard(unsigned channel) const {
        // The lock lets a test read while the pumping thread may still be appending, and the
        // caller gets a copy.
        std::lock_guard lock(mutex_);
        return channel == 0 ? left_ : right_;
    }

  private:
    mutable std::mutex mutex_;
    const Samples answer_;
    // Position in the answer, kept between cycles so that the line goes on where the last cycle
    // ended.
    std::size_t sent_ = 0;
    Samples left_;
    Samples right_;
};

// A unit that keeps every frame of the microphone line it is handed.
struct RecordingUnit {
    // The callback holds the address of this object, which is why copying is ruled out below.
    RecordingUnit() {
        unit.setRenderCallback([this](std::uint32_t frames, const std::int16_t* in, std::int16_t*) {
            // Relies on the unit's defaults: input is on, so the pointer is not null, and it is
            // mono, so a cycle holds as many samples as frames.
            recorded.insert(recorded.end(), in, in + frames);
            return 0;
        });
    }
    RecordingUnit(const RecordingUnit&) = delete;
    RecordingUnit& operator=(const RecordingUnit&) = delete;

    Samples recorded;
    PlayAndRecordUnit unit;  // after `recorded`: gone first, with the callback that fills it
};

class EmulatedJackHooks final : public JackHooks {
  public:
    void plugIn(const Samples& answer) override {
        device_ = std::make_shared<ScriptedDevice>(answer);
        AudioHardware::shared().plug(device_, JackPlug::Headset);
    }
    void pullOut() override { AudioHardware::shared().unplug(); }
    // The device is kept after it is pulled out, so what it heard can still be read then. Before
    // anything was plugged in, the answer is empty.
    Samples heard(unsigned channel) override { return device_ ? device_->heard(channel) : Samples{}; }

  private:
    std::shared_ptr<ScriptedDevice> device_;
};

class WavFileHooks final : public JackHooks {
  public:
    // The folder is named after the running test, so this object has to be made while a test is in
    // progress.
    WavFileHooks() : dir_(scratchFolder(::testing::UnitTest::GetInstance()->current_test_info()->name())) {}
    ~WavFileHooks() override { std::filesystem::remove_all(dir_); }

    void plugIn(const Samples& answer) override {
        const auto in = dir_ / "in.wav";
        writeFile(in, encodeWav(WavData{44100, 1, answer}));
        std::optional<Error> error;
        // A failing ASSERT leaves this function but not the test that called it; the test goes on
        // to its own checks.
        ASSERT_TRUE(AudioHardware::shared().useWavFiles(in.string(), out().string(), &error))
            << (error ? error->localizedDescription : "");
    }
    void pullOut() override { AudioHardware::shared().closeWavFiles(); }
    // While the files are still behind the jack they are flushed first, so that the output can be
    // read in the middle of a connection. After the jack is pulled out the cast gives null and the
    // closed file is read directly.
    Samples heard(unsigned channel) override {
        if (auto wav = std::dynamic_pointer_cast<WavFileJack>(AudioHardware::shared().jackBackend()))
            wav->flush();
        const auto played = readWavFile(out().string());
        Samples one;
        if (!played) return one;
        // The output file is read as stereo: the right sample of frame 3 is at index 3 * 2 + 1 =
        // 7.
        for (std::size_t i = 0; i < played->frames(); ++i) one.push_back(played->samples[i * 2 + channel]);
        return one;
    }

  private:
    std::filesystem::path out() const { return dir_ / "out.wav"; }
    const std::filesystem::path dir_;
};

// A sound card through ALSA: a device of the test's own configuration whose capture side reads a file
// and whose playback side writes one.
class AlsaFileHooks final : public JackHooks {
  public:
    // The answer is appended before the device is opened, so it is there when the first cycle
    // captures.
    void plugIn(const Samples& answer) override {
        files_ = std::make_unique<sim::AlsaFileJack>();
        files_->appendRecorded(answer);
        std::optional<Error> error;
        ASSERT_TRUE(AudioHardware::shared().useJackBackend(files_->settings(), &error))
            << (error ? error->localizedDescription : "");
    }
    void pullOut() override { AudioHardware::shared().setJackBackend(nullptr); }
    // The device holds back a buffer's worth of what it was given until it is closed: let it go first.
    Samples heard(unsigned channel) override {
        // Reading back therefore ends the connection: cycles pumped after this do not reach the
        // card. A second call, for the other channel, finds another backend behind the jack and
        // just reads the file.
        if (std::dynamic_pointer_cast<AlsaJack>(AudioHardware::shared().jackBackend()))
            AudioHardware::shared().setJackBackend(nullptr);
        return files_ ? files_->played(channel) : Samples{};
    }

  private:
    std::unique_ptr<sim::AlsaFileJack> files_;
};

struct BackendUnderTest {
    const char* name;
    std::function<std::unique_ptr<JackHooks>()> make;
};
// GoogleTest finds this function by its name and uses it to print the parameter, here as the
// backend's name.
void PrintTo(const BackendUnderTest& backend, std::ostream* out) { *out << backend.name; }

// A rising line that shows lost, repeated or reordered samples. It starts at -15000, passes 0 at
// index 50 and reaches 14700 at index 99. Longer lines wrap around in 16 bits, index 160 giving
// -32536, but in the lengths used here no value comes twice.
Samples ramp(std::size_t n) {
    Samples out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<std::int16_t>(i * 300 - 15000));
    return out;
}

class JackBackendTest : public ::testing::TestWithParam<BackendUnderTest> {
  protected:
    void SetUp() override { resetAudio(); }
    void TearDown() override {
        hooks.reset();
        AudioHardware::shared().resetForTesting();
    }
    // A fresh audio system, ready for a play-and-record unit, and a fresh jack.
    void resetAudio(bool microphonePermitted = true) {
        // The old hooks must be gone before new ones are made. The WAV hooks of one test share a
        // folder name, so destroying the old ones later would delete the folder the new ones are
        // about to use.
        hooks.reset();
        testing::resetAudio();
        AudioSession& session = AudioSession::sharedInstance();
        ASSERT_TRUE(session.setCategoryError(AVAudioSessionCategoryPlayAndRecord));
        // 64 / 44100 seconds, about 1.45 ms, at 44100 Hz gives cycles of exactly kFrames frames,
        // on which the sample counts in the tests rest.
        ASSERT_TRUE(session.setPreferredIOBufferDurationError(kFrames / 44100.0));
        ASSERT_TRUE(session.setActiveError(true));
        // The prompt has to be in place before permission is requested below. Without one the
        // request is granted at once.
        if (!microphonePermitted)
            AudioHardware::shared().setRecordPermissionPrompt([](auto answer) { answer(false); });
        session.requestRecordPermission(nullptr);
        // At full volume samples reach the jack unchanged, so tests can compare them with what the
        // callback wrote.
        VolumeView().setValue(1.0f);
        hooks = GetParam().make();
    }
    static std::string route() { return legacyRouteName(AudioSession::sharedInstance().currentRoute()); }

    std::unique_ptr<JackHooks> hooks;
    // Declared before the observer, so it is still there when the observer is destroyed.
    std::vector<Notification> seen;
    ScopedObserver routes{AVAudioSessionRouteChangeNotification, nullptr,
                          [this](const Notification& n) { seen.push_back(n); }};
};

TEST_P(JackBackendTest, PluggingInAndPullingOutChangeTheRouteAndAreAnnounced) {
    struct Step {
        const char* what;
        std::function<void()> act;
        long reason;
        const char* previous;
        const char* now;
        const char* inputType;
    };
    const Step steps[] = {
        {"plugged in", [&] { hooks->plugIn({}); }, AVAudioSessionRouteChangeReasonNewDeviceAvailable,
         "ReceiverAndMicrophone", "HeadsetInOut", AVAudioSessionPortHeadsetMic},
        {"pulled out", [&] { hooks->pullOut(); }, AVAudioSessionRouteChangeReasonOldDeviceUnavailable,
         "HeadsetInOut", "ReceiverAndMicrophone", AVAudioSessionPortBuiltInMic},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        // The category set by the fixture was announced as well and would otherwise be counted
        // with the first step.
        seen.clear();
        step.act();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].userInfo[AVAudioSessionRouteChangeReasonKey], step.reason);
        const auto previous =
            RouteDescription::fromValue(seen[0].userInfo[AVAudioSessionRouteChangePreviousRouteKey]);
        EXPECT_EQ(legacyRouteName(previous), step.previous);
        EXPECT_EQ(route(), step.now);
        const auto now = AudioSession::sharedInstance().currentRoute();
        ASSERT_EQ(now.inputs.size(), 1u);
        EXPECT_EQ(now.inputs[0].portType, step.inputType);
    }
}

TEST_P(JackBackendTest, TheMicrophoneLineIsRecordedInOrderAndSilenceFollows) {
    // 100 samples are not a whole number of cycles. The first cycle carries 64, the second 36 and
    // then 28 zeros, and the third is all zeros, which makes 92 zeros in 192 frames.
    const Samples answer = ramp(100);
    hooks->plugIn(answer);
    RecordingUnit recording;
    ASSERT_TRUE(recording.unit.start());
    EXPECT_EQ(AudioHardware::shared().pump(3), 3u);
    // Removes the unit from the hardware, after which the recording no longer changes.
    recording.unit.stop();
    const Samples& recorded = recording.recorded;
    ASSERT_EQ(recorded.size(), 3 * kFrames);
    EXPECT_EQ(Samples(recorded.begin(), recorded.begin() + 100), answer);
    EXPECT_EQ(Samples(recorded.begin() + 100, recorded.end()), Samples(3 * kFrames - 100, 0));
}

TEST_P(JackBackendTest, ThePlayedOutputReachesTheJackAtTheSystemVolumeInTheUnitsFormat) {
    struct Case {
        const char* what;
        AudioStreamFormat out;
        float volume;
        int status;
        std::int16_t written;  // into every frame's first channel, in the output format
        std::int16_t left;     // what the jack hears
        std::int16_t right;
    };
    // The two bytes differ, so a missing or doubled byte swap shows up in the value heard.
    const std::int16_t value = 0x1234;
    const auto swapped = static_cast<std::int16_t>(0x3412);
    // The big-endian row writes 0x3412 and expects 0x1234 at the jack. The half volume row turns
    // 1000 into 500. In the failure row the callback does write its samples, but its status of -1
    // keeps them out of the mix.
    const Case cases[] = {
        {"mono native", {44100, 1, false}, 1.0f, 0, value, value, value},
        {"stereo big-endian, right channel silent", {44100, 2, true}, 1.0f, 0, swapped, value, 0},
        {"half volume", {44100, 1, false}, 0.5f, 0, 1000, 500, 500},
        {"render failure plays silence", {44100, 1, false}, 1.0f, -1, value, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Gives every case a new jack, so the samples heard are those of its own two cycles: 2 *
        // 64 = 128 a channel.
        resetAudio();
        hooks->plugIn({});
        // Has to follow the reset, which puts the volume back to full.
        VolumeView().setValue(c.volume);
        PlayAndRecordUnit unit;
        unit.setOutputFormat(c.out);
        unit.setRenderCallback([&](std::uint32_t frames, const std::int16_t*, std::int16_t* out) {
            // Steps from frame to frame and writes the first channel alone. In stereo the right
            // samples keep the zeros the unit put there, hence the silent right channel.
            for (std::uint32_t i = 0; i < frames * c.out.channels; i += c.out.channels) out[i] = c.written;
            return c.status;
        });
        ASSERT_TRUE(unit.start());
        EXPECT_EQ(AudioHardware::shared().pump(2), 2u);
        unit.stop();
        EXPECT_EQ(hooks->heard(0), Samples(2 * kFrames, c.left));
        EXPECT_EQ(hooks->heard(1), Samples(2 * kFrames, c.right));
    }
}

TEST_P(JackBackendTest, WithoutMicrophonePermissionTheJackIsHeardButNotRecorded) {
    // The fixture has already set up with permission granted; this starts over with a prompt that
    // refuses.
    resetAudio(false);
    // The line carries a signal, so the zeros recorded below come from the missing permission and
    // not from a silent jack.
    hooks->plugIn(ramp(kFrames));
    Samples recorded;
    PlayAndRecordUnit unit;
    unit.setRenderCallback([&](std::uint32_t frames, const std::int16_t* in, std::int16_t* out) {
        recorded.insert(recorded.end(), in, in + frames);
        std::fill_n(out, frames, 77);
        return 0;
    });
    ASSERT_TRUE(unit.start());
    EXPECT_EQ(AudioHardware::shared().pump(1), 1u);
    unit.stop();
    EXPECT_EQ(recorded, Samples(kFrames, 0));
    EXPECT_EQ(hooks->heard(0), Samples(kFrames, 77));
}

TEST_P(JackBackendTest, AnInterruptionStopsTheCyclesThatFeedTheJack) {
    hooks->plugIn({});
    PlayAndRecordUnit unit;
    unit.setRenderCallback([](std::uint32_t frames, const std::int16_t*, std::int16_t* out) {
        std::fill_n(out, frames, 5);
        return 0;
    });
    ASSERT_TRUE(unit.start());
    EXPECT_EQ(AudioHardware::shared().pump(1), 1u);
    AudioHardware::shared().beginInterruption();
    EXPECT_FALSE(unit.isRunning());
    EXPECT_EQ(AudioHardware::shared().pump(3), 0u);
    // Three more cycles were asked for, but the stopped unit gets none, so the jack holds one
    // cycle of 64 samples.
    EXPECT_EQ(hooks->heard(0), Samples(kFrames, 5)) << "only the cycle before the interruption";
}

TEST_P(JackBackendTest, TheRealTimePumpFeedsTheJackFromItsOwnThread) {
    const Samples answer = ramp(kFrames);
    hooks->plugIn(answer);
    // From here on cycles run on another thread, so what the callback shares with the test is
    // either atomic or read after a signal or a stop.
    AudioHardware::shared().setPumpMode(PumpMode::RealTime);
    Semaphore enough;
    std::atomic<int> cycles{0};
    Samples firstRecorded;  // written by the pump thread before it signals
    PlayAndRecordUnit unit;
    unit.setRenderCallback([&](std::uint32_t frames, const std::int16_t* in, std::int16_t* out) {
        // The counter is still 0 in the first cycle, so later cycles leave the recorded line
        // alone.
        if (cycles == 0) firstRecorded.assign(in, in + frames);
        std::fill_n(out, frames, 100);
        // True in the third cycle alone, so there is one signal, although cycles go on until the
        // unit is stopped.
        if (++cycles == 3) enough.signal();
        return 0;
    });
    ASSERT_TRUE(unit.start());
    ASSERT_TRUE(enough.waitFor(std::chrono::seconds(10)));
    unit.stop();  // waits out a cycle in progress
    EXPECT_EQ(firstRecorded, answer);
    const Samples left = hooks->heard(0);
    // More cycles may run between the signal and the stop, so the length is a lower bound and just
    // the first three cycles are compared.
    ASSERT_GE(left.size(), 3 * kFrames);
    EXPECT_EQ(Samples(left.begin(), left.begin() + 3 * kFrames), Samples(3 * kFrames, 100));
}

// The names given here become part of the test names, after a slash, and so of the WAV hooks'
// folder names.
INSTANTIATE_TEST_SUITE_P(
    Backends, JackBackendTest,
    ::testing::Values(BackendUnderTest{"EmulatedJack", [] { return std::make_unique<EmulatedJackHooks>(); }},
                      BackendUnderTest{"WavFiles", [] { return std::make_unique<WavFileHooks>(); }},
                      BackendUnderTest{"AlsaFiles", [] { return std::make_unique<AlsaFileHooks>(); }}),
    [](const ::testing::TestParamInfo<BackendUnderTest>& backend) { return backend.param.name; });

// ---- choosing a backend ----

class JackBackendChoiceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        testing::resetAudio();
        writeFile(dir / "in.wav", encodeWav(WavData{44100, 1, {1, 2, 3}}));
        // A readable file whose rate differs from the hardware's, for the case that must be
        // refused.
        writeFile(dir / "odd-rate.wav", encodeWav(WavData{8000, 1, {1, 2}}));
    }
    void TearDown() override {
        AudioHardware::shared().resetForTesting();
        std::filesystem::remove_all(dir);
    }
    std::string path(const char* name) const { return (dir / name).string(); }
    static std::string route() { return legacyRouteName(AudioSession::sharedInstance().currentRoute()); }

    // Made anew with the fixture object for every test and removed in TearDown, so tests in one
    // process can use the same name one after another.
    const std::filesystem::path dir = scratchFolder("choice");
};

TEST_F(JackBackendChoiceTest, TheSettingsChooseTheBackendAndARefusedChoiceChangesNothing) {
    enum class Behind { Emulated, Wav, Alsa };
    struct Case {
        const char* what;
        JackBackendSettings settings;
        // Holds both expectations of a case: a code means that the choice is refused with it, an
        // empty value that it is taken.
        std::optional<long> refusedWith;  // error code; none when taken
        const char* route;                // afterwards
        Behind behind;                    // the backend behind the jack afterwards
    };
    const auto wav = [](std::string in, std::string out) {
        JackBackendSettings settings;
        settings.kind = kJackBackendWav;
        settings.wavInputPath = std::move(in);
        settings.wavOutputPath = std::move(out);
        return settings;
    };
    const auto alsa = [](std::string device, std::string config) {
        JackBackendSettings settings;
        settings.kind = kJackBackendAlsa;
        settings.alsaDevice = std::move(device);
        settings.alsaConfigFile = std::move(config);
        return settings;
    };
    const auto kind = [](std::string name) {
        JackBackendSettings settings;
        settings.kind = std::move(name);
        return settings;
    };
    // Has to live as long as the cases run, because two of them use its configuration.
    const sim::AlsaFileJack files;
    // A device whose capture side reads a file that is not there cannot be opened.
    const std::string brokenConfig = path("broken.conf");
    std::ofstream(brokenConfig) << "pcm.jack { type file slave.pcm { type null } file \"/dev/null\" infile \""
                                << path("no-such.raw") << "\" format \"raw\" }\n";
    const Case cases[] = {
        {"WAV files", wav(path("in.wav"), path("out.wav")), std::nullopt, "HeadsetInOut", Behind::Wav},
        {"WAV output only is still a headset", wav("", path("out.wav")), std::nullopt, "HeadsetInOut",
         Behind::Wav},
        {"missing input file", wav(path("none.wav"), ""), WavErrorIO, "ReceiverAndMicrophone",
         Behind::Emulated},
        {"input at another rate", wav(path("odd-rate.wav"), ""), WavErrorUnsupported, "ReceiverAndMicrophone",
         Behind::Emulated},
        {"output folder missing", wav("", path("missing/out.wav")), WavErrorIO, "ReceiverAndMicrophone",
         Behind::Emulated},
        {"an ALSA device of a private configuration", files.settings(), std::nullopt, "HeadsetInOut",
         Behind::Alsa},
        {"an ALSA capture device that cannot open", alsa("jack", brokenConfig),
         AudioStatusCannotStartRecording, "ReceiverAndMicrophone", Behind::Emulated},
        {"an ALSA device the configuration does not name", alsa("no_such_jack", files.configFile()),
         AudioStatusCannotStartRecording, "ReceiverAndMicrophone", Behind::Emulated},
        {"an ALSA configuration that is not there", alsa("vendamo_jack", path("none.conf")), AudioStatusParam,
         "ReceiverAndMicrophone", Behind::Emulated},
        {"unknown kind", kind("sound-card"), AudioStatusParam, "ReceiverAndMicrophone", Behind::Emulated},
        {"the emulated jack", kind(kJackBackendEmulated), std::nullopt, "ReceiverAndMicrophone",
         Behind::Emulated},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Puts the emulated jack back before every case. A refused case therefore has to leave
        // that one in place, with the route of an empty jack.
        AudioHardware::shared().resetForTesting();
        ASSERT_TRUE(AudioSession::sharedInstance().setCategoryError(AVAudioSessionCategoryPlayAndRecord));
        std::optional<Error> error;
        const bool taken = AudioHardware::shared().useJackBackend(c.settings, &error);
        EXPECT_EQ(taken, !c.refusedWith);
        if (c.refusedWith) {
            ASSERT_TRUE(error);
            EXPECT_EQ(error->code, *c.refusedWith);
        }
        EXPECT_EQ(route(), c.route);
        const auto backend = AudioHardware::shared().jackBackend();
        // The three casts together show that exactly the expected kind is behind the jack and
        // neither of the others.
        EXPECT_EQ(std::dynamic_pointer_cast<WavFileJack>(backend) != nullptr, c.behind == Behind::Wav);
        EXPECT_EQ(std::dynamic_pointer_cast<AlsaJack>(backend) != nullptr, c.behind == Behind::Alsa);
        EXPECT_EQ(std::dynamic_pointer_cast<EmulatedJack>(backend) != nullptr, c.behind == Behind::Emulated);
    }
    AudioHardware::shared().resetForTesting();
    EXPECT_TRUE(std::dynamic_pointer_cast<EmulatedJack>(AudioHardware::shared().jackBackend()))
        << "a reset restores the emulated jack";
}

TEST_F(JackBackendChoiceTest, ADevicePluggedInReturnsWhenTheWavFilesClose) {
    ASSERT_TRUE(AudioSession::sharedInstance().setCategoryError(AVAudioSessionCategoryPlayAndRecord));
    ASSERT_TRUE(AudioSession::sharedInstance().setPreferredIOBufferDurationError(kFrames / 44100.0));
    ASSERT_TRUE(AudioSession::sharedInstance().setActiveError(true));
    VolumeView().setValue(1.0f);
    auto device = std::make_shared<ScriptedDevice>(Samples{});
    AudioHardware::shared().plug(device, JackPlug::Headphones);
    EXPECT_EQ(route(), "HeadphonesAndMicrophone");
    PlayAndRecordUnit unit;
    unit.setRenderCallback([](std::uint32_t frames, const std::int16_t*, std::int16_t* out) {
        std::fill_n(out, frames, 9);
        return 0;
    });
    // Started once and kept running while the backend is changed twice, so the cycles show where
    // the same unit's output goes.
    ASSERT_TRUE(unit.start());

    ASSERT_TRUE(AudioHardware::shared().useWavFiles("", path("out.wav")));
    // The files count as a headset, even though the input path is empty and the device they
    // replace was headphones alone.
    EXPECT_EQ(route(), "HeadsetInOut");
    EXPECT_EQ(AudioHardware::shared().pump(2), 2u);
    EXPECT_TRUE(device->heard(0).empty()) << "the files took the device's place";
    AudioHardware::shared().closeWavFiles();
    // Two cycles of 64 frames, 128 in all, went to the file.
    EXPECT_EQ(readWavFile(path("out.wav"))->frames(), 2 * kFrames) << "completed on closing";
    EXPECT_EQ(route(), "HeadphonesAndMicrophone");
    EXPECT_EQ(AudioHardware::shared().pump(1), 1u);
    unit.stop();
    // One cycle's worth: the device heard neither of the two cycles that went to the files.
    EXPECT_EQ(device->heard(0), Samples(kFrames, 9));
}

// A device that goes away in the middle of the second cycle, as a sound card unplugged or failing for
// good does: the hardware announces the headset gone and asks the backend nothing more.
class VanishingBackend final : public JackBackend {
  public:
    std::optional<JackPlug> plugged() const override {
        if (gone) return std::nullopt;
        return JackPlug::Headset;
    }
    void capture(std::int16_t*, std::size_t) override { ++captures; }
    void play(const std::int16_t*, std::size_t, unsigned) override {
        // Set during the second play, after that cycle's capture, so the hardware can notice the
        // change when it compares the plug after the cycle.
        if (++plays == 2) gone = true;
    }
    std::atomic<bool> gone{false};
    std::atomic<int> captures{0};
    std::atomic<int> plays{0};
};

TEST_F(JackBackendChoiceTest, ADeviceThatGoesAwayInACycleIsAnnouncedAsUnpluggedAndLeftAlone) {
    ASSERT_TRUE(AudioSession::sharedInstance().setCategoryError(AVAudioSessionCategoryPlayAndRecord));
    ASSERT_TRUE(AudioSession::sharedInstance().setActiveError(true));
    auto backend = std::make_shared<VanishingBackend>();
    AudioHardware::shared().setJackBackend(backend);
    EXPECT_EQ(route(), "HeadsetInOut");
    // Observed from here on, so the announcement of the backend being plugged in is not in the
    // list.
    std::vector<Notification> seen;
    ScopedObserver routes{AVAudioSessionRouteChangeNotification, nullptr,
                          [&](const Notification& n) { seen.push_back(n); }};
    PlayAndRecordUnit unit;
    unit.setRenderCallback([](std::uint32_t, const std::int16_t*, std::int16_t*) { return 0; });
    ASSERT_TRUE(unit.start());
    EXPECT_EQ(AudioHardware::shared().pump(3), 3u) << "the units go on without the device";
    unit.stop();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].userInfo[AVAudioSessionRouteChangeReasonKey],
              AVAudioSessionRouteChangeReasonOldDeviceUnavailable);
    EXPECT_EQ(legacyRouteName(
                  RouteDescription::fromValue(seen[0].userInfo[AVAudioSessionRouteChangePreviousRouteKey])),
              "HeadsetInOut");
    EXPECT_EQ(route(), "ReceiverAndMicrophone");
    // Both calls stop at 2 although three cycles ran: the third no longer asked the backend for
    // input or gave it output.
    EXPECT_EQ(backend->captures.load(), 2);
    EXPECT_EQ(backend->plays.load(), 2);
}

// A capture overrun costs the cycle it happened in, which is recorded as silence; the device is
// prepared and started again, so the microphone line goes on where it stopped and the headset stays.
TEST_F(JackBackendChoiceTest, AfterACaptureOverrunTheCardCapturesAgain) {
    AudioSession& session = AudioSession::sharedInstance();
    ASSERT_TRUE(session.setCategoryError(AVAudioSessionCategoryPlayAndRecord));
    ASSERT_TRUE(session.setPreferredIOBufferDurationError(kFrames / 44100.0));
    ASSERT_TRUE(session.setActiveError(true));
    session.requestRecordPermission(nullptr);
    const sim::AlsaFileJack card(false, true);
    // Five cycles' worth, 320 samples, of which the first two cycles are read before the overrun.
    const Samples line = ramp(5 * kFrames);
    card.appendRecorded(line);
    std::optional<Error> error;
    ASSERT_TRUE(AudioHardware::shared().useJackBackend(card.settings(), &error))
        << (error ? error->localizedDescription : "");
    const auto alsa = std::dynamic_pointer_cast<AlsaJack>(AudioHardware::shared().jackBackend());
    ASSERT_TRUE(alsa);
    std::vector<Notification> seen;
    ScopedObserver routes{AVAudioSessionRouteChangeNotification, nullptr,
                          [&](const Notification& n) { seen.push_back(n); }};
    RecordingUnit recording;
    ASSERT_TRUE(recording.unit.start());
    EXPECT_EQ(AudioHardware::shared().pump(2), 2u);
    // Prepared between two pumps, so the overrun falls into the third cycle.
    card.overrunCapture();
    EXPECT_EQ(AudioHardware::shared().pump(1), 1u);
    EXPECT_TRUE(card.overrunTaken());
    EXPECT_EQ(alsa->overruns(), 1u);
    EXPECT_EQ(AudioHardware::shared().pump(4), 4u);
    recording.unit.stop();

    // Seven cycles make 448 samples: 128 from the line, 64 zeros for the overrun, the remaining
    // 192 from the line and 64 zeros after its end. No sample of the line is missing.
    Samples expected(line.begin(), line.begin() + 2 * kFrames);
    expected.insert(expected.end(), kFrames, 0);  // the cycle of the overrun
    expected.insert(expected.end(), line.begin() + 2 * kFrames, line.end());
    expected.insert(expected.end(), kFrames, 0);  // the line's end
    EXPECT_EQ(recording.recorded, expected);
    // The count has not moved during the last four cycles, so the restarted device ran on without
    // another overrun.
    EXPECT_EQ(alsa->overruns(), 1u);
    EXPECT_FALSE(alsa->vanished());
    EXPECT_TRUE(seen.empty()) << "an overrun unplugs nothing";
    EXPECT_EQ(route(), "HeadsetInOut");
}

TEST_F(JackBackendChoiceTest, TheCardsJackSenseControlsSayWhatIsPluggedInAndEveryChangeIsAnnounced) {
    ASSERT_TRUE(AudioSession::sharedInstance().setCategoryError(AVAudioSessionCategoryPlayAndRecord));
    const sim::AlsaFileJack card(true);
    std::optional<Error> error;
    ASSERT_TRUE(AudioHardware::shared().useJackBackend(card.settings(), &error))
        << (error ? error->localizedDescription : "");
    const auto alsa = std::dynamic_pointer_cast<AlsaJack>(AudioHardware::shared().jackBackend());
    // Without jack controls the card would count as a headset as well, so this check is needed to
    // show that the route below comes from sensing.
    ASSERT_TRUE(alsa && alsa->sensesJacks());
    EXPECT_EQ(route(), "HeadsetInOut");

    // Announced from the sensing thread.
    std::mutex mutex;
    // Filled by another thread, so reads and writes take the mutex. The entries hold plain values
    // taken out of the notification.
    std::vector<std::pair<long, std::string>> seen;  // reason, previous route
    ScopedObserver routes{AVAudioSessionRouteChangeNotification, nullptr, [&](const Notification& n) {
                              std::lock_guard lock(mutex);
                              seen.emplace_back(n.userInfo[AVAudioSessionRouteChangeReasonKey].get<long>(),
                                                legacyRouteName(RouteDescription::fromValue(
                                                    n.userInfo[AVAudioSessionRouteChangePreviousRouteKey])));
                          }};
    struct Step {
        const char* what;
        bool headphones;
        bool microphone;
        long reason;
        const char* previous;
        const char* now;
    };
    // The rows follow on from each other, starting with both plugs in. Losing the microphone alone
    // is announced as an old device gone, although the headphones stay.
    const Step steps[] = {
        {"the microphone plug out", true, false, AVAudioSessionRouteChangeReasonOldDeviceUnavailable,
         "HeadsetInOut", "HeadphonesAndMicrophone"},
        {"all out", false, false, AVAudioSessionRouteChangeReasonOldDeviceUnavailable,
         "HeadphonesAndMicrophone", "ReceiverAndMicrophone"},
        {"a headset in", true, true, AVAudioSessionRouteChangeReasonNewDeviceAvailable,
         "ReceiverAndMicrophone", "HeadsetInOut"},
    };
    std::size_t count = 0;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        card.setJacks(step.headphones, step.microphone);
        ++count;
        // The change is noticed on the sensing thread some time after the controls are set. The
        // condition takes the lock afresh at each check, so the observer can get in between.
        ASSERT_TRUE(vplatform::testing::realTimeWaitUntil([&] {
            std::lock_guard lock(mutex);
            return seen.size() >= count;
        }));
        std::lock_guard lock(mutex);
        // The wait ends at count or more entries; this check rules out more.
        ASSERT_EQ(seen.size(), count) << "one announcement a change";
        EXPECT_EQ(seen.back().first, step.reason);
        EXPECT_EQ(seen.back().second, step.previous);
        EXPECT_EQ(route(), step.now);
    }
}

}  // namespace
}  // namespace vplatform::audio
