/*
 * Checks WAV encoding and parsing, the incremental writer, and the hardware backend that uses WAV
 * files as microphone and headphones. The parsing test encodes one small file and damages single
 * header fields or its length to reach the different refusals. The later tests read their output
 * back with readWavFile, so they lean on the parser the first one covers. Files live in a
 * temporary directory that the fixture creates and removes around a test.
 */
#include "platform/audio/wav_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/audio/tests/audio_test_support.h"

namespace vplatform::audio {
namespace {

class WavFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id and test name keep test processes running side by side out of each
        // other's files.
        dir = std::filesystem::temp_directory_path() /
              ("wav-test-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir);
    }
    void TearDown() override {
        // Comes before the removal, since a test that fails early may leave the backend using
        // files in this directory.
        AudioHardware::shared().resetForTesting();
        std::filesystem::remove_all(dir);
    }
    std::string path(const char* name) const { return (dir / name).string(); }
    static void writeFile(const std::string& path, const Bytes& bytes) {
        // The temporary stream is closed at the end of the statement, so the bytes are on file
        // before a reader opens it.
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }
    std::filesystem::path dir;
};

TEST_F(WavFileTest, EncodedFilesParseBackAndMalformedOnesAreRefused) {
    // Holds both extremes of the range and 258, which is 0x0102 and would read back as 513 if its
    // bytes were exchanged.
    const WavData stereo{22050, 2, {1, -1, 32767, -32768, 258, -258}};
    const Bytes file = encodeWav(stereo);
    // A 44-byte header, then six samples of two bytes.
    EXPECT_EQ(file.size(), 44u + 12u);
    const auto back = parseWav(file);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->sampleRate, 22050);
    EXPECT_EQ(back->channels, 2u);
    EXPECT_EQ(back->samples, stereo.samples);
    EXPECT_EQ(back->frames(), 3u);

    // Returns a copy of the file with the bytes at one offset overwritten. The length stays the
    // same, so the patch has to fit inside the file.
    auto with = [&](std::size_t at, std::initializer_list<std::uint8_t> bytes) {
        Bytes copy = file;
        std::copy(bytes.begin(), bytes.end(), copy.begin() + static_cast<std::ptrdiff_t>(at));
        return copy;
    };
    struct Case {
        const char* what;
        Bytes file;
        long code;
        const char* why = "";  // the reason the error gives, when one names the fault
    };
    // Offsets follow the 44-byte header, with little-endian numbers: 12 is the first chunk's id,
    // 16 its length, 20 the encoding, 22 the channel count and 34 the bits per sample. A length of
    // FF FF 00 00 claims 65535 bytes in a file of 56. Cutting at 36 removes the data chunk with
    // its own header.
    const Case cases[] = {
        {"empty", {}, WavErrorFormat},
        {"not RIFF", with(0, {'R', 'I', 'F', 'X'}), WavErrorFormat},
        {"8-bit samples", with(34, {8, 0}), WavErrorUnsupported},
        {"compressed", with(20, {2, 0}), WavErrorUnsupported},
        {"no channels", with(22, {0, 0}), WavErrorFormat},
        {"format chunk longer than the file", with(16, {0xFF, 0xFF, 0, 0}), WavErrorFormat,
         "chunk runs past the end"},
        {"format chunk shorter than a format", with(16, {8, 0, 0, 0}), WavErrorFormat,
         "format chunk too short"},
        {"no data chunk", Bytes(file.begin(), file.begin() + 36), WavErrorFormat},
        {"data before format", with(12, {'d', 'a', 't', 'a'}), WavErrorFormat},
    };
    for (const auto& c : cases) {
        std::optional<Error> error;
        EXPECT_FALSE(parseWav(c.file, &error)) << c.what;
        ASSERT_TRUE(error) << c.what;
        EXPECT_EQ(error->domain, kWavErrorDomain) << c.what;
        EXPECT_EQ(error->code, c.code) << c.what;
        // Several rows share a code, so the description shows which check refused the file.
        EXPECT_NE(error->localizedDescription.find(c.why), std::string::npos) << c.what;
    }

    // A file cut inside its data keeps the whole frames it has.
    const auto cut = parseWav(Bytes(file.begin(), file.end() - 3));
    // Nine data bytes remain: two frames of four bytes and one stray byte, which is dropped.
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->samples, (std::vector<std::int16_t>{1, -1, 32767, -32768}));
    // Eleven data bytes hold five whole samples, but the fifth has lost its right-hand partner, so
    // the result is again two frames.
    const auto cutInAFrame = parseWav(Bytes(file.begin(), file.end() - 1));
    ASSERT_TRUE(cutInAFrame);
    EXPECT_EQ(cutInAFrame->samples, (std::vector<std::int16_t>{1, -1, 32767, -32768}));
}

TEST_F(WavFileTest, TheWriterCompletesTheHeaderOnEveryFlush) {
    WavWriter writer;
    ASSERT_TRUE(writer.open(path("out.wav"), 44100, 1));
    const std::int16_t first[] = {10, 20, 30};
    writer.append(first, 3);
    writer.flush();
    // Read while the writer is still open: after a flush the header must already count the three
    // samples.
    auto partial = readWavFile(path("out.wav"));
    ASSERT_TRUE(partial);
    EXPECT_EQ(partial->samples, (std::vector<std::int16_t>{10, 20, 30}));
    const std::int16_t second[] = {-40};
    writer.append(second, 1);
    // No flush follows the second append, so close itself has to bring the file up to date.
    writer.close();
    EXPECT_EQ(readWavFile(path("out.wav"))->samples, (std::vector<std::int16_t>{10, 20, 30, -40}));

    std::optional<Error> error;
    // The directory "missing" is never created, so the open fails.
    EXPECT_FALSE(writer.open((dir / "missing" / "x.wav").string(), 44100, 1, &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, WavErrorIO);
    EXPECT_FALSE(readWavFile(path("none.wav"), &error));
}

TEST_F(WavFileTest, TheWavBackendPlaysAFileIntoTheMicrophoneAndRecordsTheOutput) {
    testing::resetAudio();
    AudioSession& session = AudioSession::sharedInstance();
    ASSERT_TRUE(session.setCategoryError(AVAudioSessionCategoryPlayAndRecord));
    ASSERT_TRUE(session.setPreferredIOBufferDurationError(64 / 44100.0));
    ASSERT_TRUE(session.setActiveError(true));
    session.requestRecordPermission(nullptr);
    VolumeView().setValue(1.0f);

    WavData input{44100, 2, {}};
    // The left channel rises from -15000 to 14700 without repeating, so a shifted frame is
    // noticed, and each value can be negated within 16 bits.
    for (int i = 0; i < 100; ++i) {
        input.samples.push_back(static_cast<std::int16_t>(i * 300 - 15000));  // left: what the mic hears
        input.samples.push_back(7);                                           // right: ignored
    }
    writeFile(path("in.wav"), encodeWav(input));
    std::optional<Error> error;
    ASSERT_TRUE(AudioHardware::shared().useWavFiles(path("in.wav"), path("out.wav"), &error))
        << (error ? error->localizedDescription : "");
    EXPECT_EQ(legacyRouteName(session.currentRoute()), "HeadsetInOut");

    std::vector<std::int16_t> recorded;
    PlayAndRecordUnit unit;
    unit.setRenderCallback([&](std::uint32_t frames, const std::int16_t* in, std::int16_t* out) {
        recorded.insert(recorded.end(), in, in + frames);
        for (std::uint32_t i = 0; i < frames; ++i) out[i] = static_cast<std::int16_t>(-in[i]);
        return 0;
    });
    ASSERT_TRUE(unit.start());
    // Two cycles of 64 frames make 128: the 100 frames of the file and 28 past its end.
    EXPECT_EQ(AudioHardware::shared().pump(2), 2u);
    EXPECT_TRUE(AudioHardware::shared().wavInputFinished());
    unit.stop();
    // Closed before out.wav is read back, so that the header covers all the frames played.
    AudioHardware::shared().closeWavFiles();

    ASSERT_EQ(recorded.size(), 128u);
    for (int i = 0; i < 100; ++i) ASSERT_EQ(recorded[i], input.samples[2 * i]) << i;
    EXPECT_TRUE(std::all_of(recorded.begin() + 100, recorded.end(), [](std::int16_t s) { return s == 0; }))
        << "silence after the end of the file";
    const auto played = readWavFile(path("out.wav"));
    ASSERT_TRUE(played);
    EXPECT_EQ(played->channels, 2u);
    ASSERT_EQ(played->frames(), 128u);
    // The unit's mono output lands on both channels of the file, so left and right must each be
    // the negated microphone sample.
    for (int i = 0; i < 100; ++i) {
        ASSERT_EQ(played->samples[2 * i], -input.samples[2 * i]) << i;
        ASSERT_EQ(played->samples[2 * i + 1], -input.samples[2 * i]) << i;
    }

    // The file is well formed, but its 8000 Hz doesn't match the 44100 Hz the session was set up
    // for above.
    writeFile(path("odd-rate.wav"), encodeWav(WavData{8000, 1, {1, 2}}));
    EXPECT_FALSE(AudioHardware::shared().useWavFiles(path("odd-rate.wav"), "", &error));
    EXPECT_EQ(error->code, WavErrorUnsupported);
}

}  // namespace
}  // namespace vplatform::audio
