#include "facade/global.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include "facade/file_control.h"
#include "facade/log_masking.h"
#include "facade/logfile_controller.h"
#include "facade/vendamo.h"
#include "platform/core/log.h"
#include "platform/runtime/clock.h"
#include "platform/store/scoped_test_paths.h"

namespace vendamo {
namespace {

namespace fs = std::filesystem;
using vplatform::Value;

std::string readAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

class GlobalTest : public ::testing::Test {
  protected:
    void SetUp() override { Global::resetForTesting(); }
    void TearDown() override { Global::resetForTesting(); }

    fs::path logFolder() const { return vplatform::Paths::documentsDirectory() / "logs"; }
    std::vector<fs::path> logFiles() const {
        std::vector<fs::path> files;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(logFolder(), ec)) files.push_back(e.path());
        return files;
    }

    vplatform::ScopedTestPaths paths;
};

TEST_F(GlobalTest, FormatAmountGivesTwoDecimalPlaces) {
    const std::pair<Value, std::string> cases[] = {
        {"1234", "12.34"},
        {"5", "0.05"},
        {"42", "0.42"},
        {"100", "1.00"},
        {"", "0.00"},
        {"12.5", "12.50"},
        {"$12.5", "12.50"},
        {"12.50", "12.50"},
        {"$12.50", "12.50"},
        {"12.345", "12.345"},
        {"$1$234", "12.34"},
        {Value(), "0.00"},
        {Value(1234), "0.00"},
        // Text that is no amount is unusable input: never a number the service would read as NaN.
        {"-1", "0.00"},
        {"1e99", "0.00"},
        {"12a", "0.00"},
        {"1.2.3", "0.00"},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(Global::formatAmount(input), expected) << input.dump();
    }
}

TEST_F(GlobalTest, DateTextIsLocalTime) {
    std::tm local{};
    local.tm_year = 2017 - 1900;
    local.tm_mon = 2;
    local.tm_mday = 2;
    local.tm_hour = 13;
    local.tm_min = 5;
    local.tm_sec = 9;
    local.tm_isdst = -1;
    const auto date = std::chrono::system_clock::from_time_t(std::mktime(&local));
    EXPECT_EQ(Global::getDateStr(date), "2017-03-02 13:05:09");
}

TEST_F(GlobalTest, JsonTextParsesAsItStands) {
    const auto array = Global::dictionaryWithJsonString(std::string(R"([1,"two"])"));
    ASSERT_TRUE(array);
    EXPECT_TRUE(array->is_array());
    vplatform::LogCapture log;
    EXPECT_FALSE(Global::dictionaryWithJsonString(std::string("{oops")));
    EXPECT_FALSE(Global::dictionaryWithJsonString(std::nullopt));
    EXPECT_TRUE(log.contains("jsonfailure\xEF\xBC\x9A"));
    // The parser's message quotes where it stopped; that must not carry the reply's text out.
    EXPECT_FALSE(Global::dictionaryWithJsonString(std::string(R"({"passkey":"SECRET-VALUE)")));
    EXPECT_FALSE(log.contains("SECRET"));
}

TEST_F(GlobalTest, RecordJsonIsCompactAndKeepsValueSpaces) {
    const Value record = {{"Name", "John Smith"}, {"Note", "a\r\nb"}, {"Card", {{"First6", "411111"}}}};
    const auto json = Global::genJSONFrom(record);
    ASSERT_TRUE(json);
    EXPECT_EQ(*json, R"({"Name":"John Smith","Note":"a\r\nb","Card":{"First6":"411111"}})");
    EXPECT_EQ(Value::parse(*json), record);
    EXPECT_FALSE(Global::genJSONFrom(Value{{"image", vplatform::dataValue({1, 2})}}));
    EXPECT_FALSE(Global::genJSONFrom(Value{{"bad", std::string("\xff\xfe")}}));
    EXPECT_FALSE(Global::genJSONFrom(Value("scalar")));
}

TEST_F(GlobalTest, LogLinesFollowTheSwitches) {
    vplatform::LogCapture log;
    Global& g = Global::sharedGlobal();
    g.LibLog("hidden %d", 1);
    g.APPLog("hidden too");
    EXPECT_FALSE(log.contains("hidden"));
    EXPECT_TRUE(logFiles().empty());

    g.setLogMode(true);
    g.LibLog("value %d", 7);
    // The app's text is logged as it stands, never used as a format again.
    g.APPLog("100% done %s");
    EXPECT_TRUE(log.contains("LIBRARY:value 7"));
    EXPECT_TRUE(log.contains("Application:100% done %s"));
    EXPECT_TRUE(logFiles().empty());
}

// The log mode also decides whether the libraries' info lines come out, until the host or the variable
// chooses a threshold, which then stays whatever the log mode does.
TEST_F(GlobalTest, TheLogModeMovesTheLibrariesThresholdUntilOneIsChosen) {
    using vplatform::LogLevel;
    const char* const variable = std::getenv(vplatform::kLogLevelVariable);
    const std::string kept = variable ? variable : "";
    ::unsetenv(vplatform::kLogLevelVariable);
    vplatform::resetLogThresholdForTesting();  // as a process starts without the variable
    Global& g = Global::sharedGlobal();
    g.setLogMode(true);
    EXPECT_EQ(vplatform::logThreshold(), LogLevel::Info);
    g.setLogMode(false);
    EXPECT_EQ(vplatform::logThreshold(), LogLevel::Warning);
    g.setLogMode(true);
    vplatform::setLogThreshold(LogLevel::Error);
    g.setLogMode(false);
    EXPECT_EQ(vplatform::logThreshold(), LogLevel::Error);
    if (variable) ::setenv(vplatform::kLogLevelVariable, kept.c_str(), 1);
    vplatform::resetLogThresholdForTesting();
}

TEST_F(GlobalTest, FileLogIsNamedAfterItsFirstLineAndSeparatesLinesWithCrLf) {
    const auto wall = std::chrono::system_clock::from_time_t(1488459909);  // 2017-03-02 13:05:09 UTC
    vplatform::ClockScope clock(std::make_shared<vplatform::VirtualClock>(wall));
    auto facade = std::make_shared<Vendamo>();
    facade->setLogMode(true);
    facade->setfilemode(true);
    Global::sharedGlobal().LibLog("first");
    facade->APPLog("second %s %d", "line", 2);

    const auto files = logFiles();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].filename().string(), "2017-03-02 13:05:09 +0000.txt");
    EXPECT_EQ(readAll(files[0]), "LIBRARY:first\r\nApplication:second line 2");
}

TEST_F(GlobalTest, LogFileIsOwnerOnlyAndAnAppendNeverFollowsALink) {
    Global::sharedGlobal().setLogMode(true);
    Global::sharedGlobal().setFilelog(true);
    Global::sharedGlobal().LibLog("first");
    const auto files = logFiles();
    ASSERT_EQ(files.size(), 1u);
    struct stat st {};
    ASSERT_EQ(::lstat(files[0].c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Someone puts a link where the log file was: the next line goes nowhere rather than through it.
    const fs::path elsewhere = paths.root() / "elsewhere.txt";
    std::ofstream(elsewhere) << "theirs";
    fs::remove(files[0]);
    fs::create_symlink(elsewhere, files[0]);
    vplatform::LogCapture restored;  // gives the sink and the threshold back at the end
    std::vector<std::pair<vplatform::LogLevel, std::string>> console;
    vplatform::setLogSink([&](vplatform::LogLevel level, std::string_view, std::string_view line) {
        console.emplace_back(level, line);
    });
    Global::sharedGlobal().LibLog("second");
    EXPECT_EQ(readAll(elsewhere), "theirs");
    // The file's failure is a warning on the console the file stands in for.
    EXPECT_EQ(console, (std::vector<std::pair<vplatform::LogLevel, std::string>>{
                           {vplatform::LogLevel::Warning, "AppendFiled"}}));
}

// The file's own reports reach the console as debug lines, a folder it could not make as a warning.
TEST_F(GlobalTest, TheFileLogsOwnReportsAreDebugLinesAndItsFailuresWarnings) {
    using vplatform::LogLevel;
    vplatform::LogCapture restored;
    std::vector<std::pair<LogLevel, std::string>> console;
    vplatform::setLogSink(
        [&](LogLevel level, std::string_view, std::string_view line) { console.emplace_back(level, line); });
    Global::sharedGlobal().setLogMode(true);
    Global::sharedGlobal().setFilelog(true);
    Global::sharedGlobal().LibLog("first");
    ASSERT_EQ(console.size(), 2u);
    EXPECT_EQ(console[0], std::make_pair(LogLevel::Debug, std::string("Directory Created success")));
    EXPECT_EQ(console[1], std::make_pair(LogLevel::Debug, LogfileController::currentFileName()));

    console.clear();
    fs::remove_all(logFolder());
    std::ofstream(logFolder()) << "a file where the folder goes";
    Global::sharedGlobal().LibLog("second");
    ASSERT_FALSE(console.empty());
    EXPECT_EQ(console[0], std::make_pair(LogLevel::Warning, std::string("Directory Created Failed")));
}

// Every line of the facade and its drivers reaches the file: the console lines too (the Pavora and
// VureDudu drivers write most of theirs there), also after the app's folders moved or the file went.
TEST_F(GlobalTest, TheFileLogHoldsEveryFacadeLineWhereverTheAppsFoldersAre) {
    Global::sharedGlobal().setLogMode(true);
    Global::sharedGlobal().setFilelog(true);
    Global::sharedGlobal().LibLog("first");
    consolePrint("PAVORA connectd");
    consolePrint(vplatform::LogLevel::Error, "start-up: failed");
    ASSERT_EQ(logFiles().size(), 1u);
    EXPECT_EQ(readAll(logFiles()[0]), "LIBRARY:first\r\nPAVORA connectd\r\nstart-up: failed");

    {
        vplatform::ScopedTestPaths moved;  // as a second app folder, or a host that changes it
        Global::sharedGlobal().LibLog("second");
        consolePrint("third");
        ASSERT_EQ(logFiles().size(), 1u);
        EXPECT_EQ(readAll(logFiles()[0]), "LIBRARY:second\r\nthird");
    }
    fs::remove(logFiles()[0]);
    Global::sharedGlobal().LibLog("fourth");
    ASSERT_EQ(logFiles().size(), 1u);
    EXPECT_EQ(readAll(logFiles()[0]), "LIBRARY:fourth");

    Global::sharedGlobal().setLogMode(false);
    consolePrint("not while the log mode is off");
    EXPECT_EQ(readAll(logFiles()[0]), "LIBRARY:fourth");
}

TEST_F(GlobalTest, FileLogKeepsEveryLineFromTwoThreads) {
    Global::sharedGlobal().setLogMode(true);
    Global::sharedGlobal().setFilelog(true);
    constexpr int kLines = 200;
    auto writer = [](const char* who) {
        for (int i = 0; i < kLines; ++i) Global::sharedGlobal().LibLog("%s-%d", who, i);
    };
    std::thread a(writer, "a"), b(writer, "b");
    a.join();
    b.join();
    const auto files = logFiles();
    ASSERT_EQ(files.size(), 1u);
    const std::string text = readAll(files[0]);
    std::set<std::string> lines;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t end = std::min(text.find("\r\n", start), text.size());
        lines.insert(text.substr(start, end - start));
        start = end + 2;
    }
    EXPECT_EQ(lines.size(), 2u * kLines);
    EXPECT_TRUE(lines.count("LIBRARY:a-199") && lines.count("LIBRARY:b-0"));
}

// Writes the first file line while the host's sink hands every console line to `passBack`; true
// when the file then holds that line first and the sink's lines after it. Diagnostics go to stderr.
bool firstFileLineWithSink(const std::function<void(const std::string&)>& passBack) {
    vplatform::ScopedTestPaths paths;
    Global::resetForTesting();
    Global::sharedGlobal().setLogMode(true);
    Global::sharedGlobal().setFilelog(true);
    // The file's own reports are debug lines on the console.
    vplatform::setLogThreshold(vplatform::LogLevel::Debug);
    vplatform::setLogSink([&](vplatform::LogLevel, std::string_view tag, std::string_view line) {
        if (tag == "vendamo") passBack(std::string(line));
    });
    Global::sharedGlobal().LibLog("first");
    vplatform::setLogSink({});
    const auto text = FileControl().readFileAtFile("logs", LogfileController::currentFileName());
    if (!text || !text->starts_with("LIBRARY:first") ||
        text->find("sink Directory Created success") == std::string::npos) {
        std::fprintf(stderr, "file log holds: %s\n", text.value_or("(nothing)").c_str());
        return false;
    }
    return true;
}

// A host's log sink may hand console lines back to the facade's logging: to the app's log, to the
// file log, or through a thread of its own that it waits for. Writing the first file line prints
// console lines (the file's name, the folder's creation), so none of these may find the file log's
// lock still held. Each case runs in a child process that an alarm ends, so that a deadlock fails
// the test at once instead of hanging it.
TEST(LogSinkReentry, SinkMayLogAgainWhileTheFileLogPrints) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* what;
        std::function<void(const std::string&)> passBack;
    };
    const Case cases[] = {
        {"to the app's log", [](const std::string& line) { Global::sharedGlobal().APPLog("sink " + line); }},
        {"to the file log", [](const std::string& line) { LogfileController::putlog("sink " + line); }},
        {"through another thread",
         [](const std::string& line) {
             std::thread([&] { Global::sharedGlobal().APPLog("sink " + line); }).join();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EXIT(
            {
                ::alarm(10);
                std::exit(firstFileLineWithSink(c.passBack) ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "");
    }
}

// A full file gets no further line: the next one starts a file named after its own time, and the
// folder keeps the newest files only. A file started in the same second takes lines past its cap.
// The file log masks what it is given, whoever logs: card numbers, track data and secret fields never
// reach the file in the clear.
TEST_F(GlobalTest, LinesInTheFileLogAreMasked) {
    Global& g = Global::sharedGlobal();
    g.setLogMode(true);
    g.setFilelog(true);
    g.APPLog("keyed 4111111111111111 for the customer");
    g.LibLog("%s", "track ;5500000000000004=25121011234? seen");
    LogfileController::putlog("login password=S3CRET-PW done");
    const auto text = FileControl().readFileAtFile("logs", LogfileController::currentFileName());
    ASSERT_TRUE(text);
    EXPECT_NE(text->find("for the customer"), std::string::npos) << *text;
    EXPECT_NE(text->find("done"), std::string::npos) << *text;
    for (const char* secret : {"4111111111111111", "5500000000000004", "25121011234", "S3CRET-PW"}) {
        EXPECT_EQ(text->find(secret), std::string::npos) << secret << " in " << *text;
    }
}

// A line is masked only where it is written: one that the threshold drops from the console costs no
// masking, and one written to the console or the file log is masked there.
TEST_F(GlobalTest, OnlyLinesThatAreWrittenAreMasked) {
    using vplatform::LogLevel;
    const struct Case {
        const char* what;
        LogLevel threshold;
        LogLevel level;
        bool logMode;
        bool fileLog;
        bool onConsole;
        std::uint64_t masked;
        bool alert = false;  // a start-up failure or a call without effect
    } cases[] = {
        {"info line, info threshold", LogLevel::Info, LogLevel::Info, true, false, true, 1},
        {"info line, warning threshold", LogLevel::Warning, LogLevel::Info, true, false, false, 0},
        {"debug line, info threshold", LogLevel::Info, LogLevel::Debug, true, false, false, 0},
        {"error line, error threshold", LogLevel::Error, LogLevel::Error, true, false, true, 1},
        {"info line, warning threshold, file log on", LogLevel::Warning, LogLevel::Info, true, true, false,
         1},
        {"info line, info threshold, file log on", LogLevel::Info, LogLevel::Info, true, true, false, 1},
        {"error line, info threshold, file log on", LogLevel::Info, LogLevel::Error, true, true, false, 1},
        {"call without effect, file log on", LogLevel::Info, LogLevel::Warning, true, true, false, 1, true},
        // Without the log mode the facade's lines are debug lines: errors alone stay.
        {"info line, info threshold, no log mode", LogLevel::Info, LogLevel::Info, false, false, false, 0},
        {"warning line, info threshold, no log mode", LogLevel::Info, LogLevel::Warning, false, false, false,
         0},
        {"error line, error threshold, no log mode", LogLevel::Error, LogLevel::Error, false, false, true, 1},
        {"info line, debug threshold, no log mode", LogLevel::Debug, LogLevel::Info, false, false, true, 1},
        {"call without effect, info threshold, no log mode", LogLevel::Info, LogLevel::Warning, false, false,
         true, 1, true},
        {"start-up failure, warning threshold, no log mode", LogLevel::Warning, LogLevel::Error, false, false,
         true, 1, true},
    };
    Global& g = Global::sharedGlobal();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Global::resetForTesting();
        g.setLogMode(c.logMode);
        g.setFilelog(c.fileLog);
        vplatform::LogCapture console;
        vplatform::setLogThreshold(c.threshold);
        // The file's first line brings console lines of its own.
        if (c.fileLog) LogfileController::putlog("file started");
        const auto before = LogMasking::linesMaskedOnThisThread();
        if (c.alert) {
            consoleAlert(c.level, "keyed 4111111111111111 for the customer");
        } else {
            consolePrint(c.level, "keyed 4111111111111111 for the customer");
        }
        EXPECT_EQ(LogMasking::linesMaskedOnThisThread() - before, c.masked);
        EXPECT_EQ(console.contains("for the customer"), c.onConsole) << console.joined();
        EXPECT_FALSE(console.contains("4111111111111111"));
        if (c.fileLog) {
            const auto text = FileControl().readFileAtFile("logs", LogfileController::currentFileName());
            ASSERT_TRUE(text);
            EXPECT_NE(text->find("for the customer"), std::string::npos) << *text;
            EXPECT_EQ(text->find("4111111111111111"), std::string::npos) << *text;
        }
    }
}

TEST_F(GlobalTest, TheLogFilesAreCappedInSizeAndNumber) {
    auto clock = std::make_shared<vplatform::VirtualClock>(
        std::chrono::system_clock::from_time_t(1709647629));  // 2024-03-05 14:07:09 UTC
    vplatform::ClockScope scope(clock);
    LogFileSettings settings;
    settings.maxFileBytes = 40;
    settings.maxFiles = 2;
    LogFileSettings::set(settings);
    Global::sharedGlobal().setLogMode(true);
    Global::sharedGlobal().setFilelog(true);

    Global::sharedGlobal().LibLog("%s", std::string(20, 'a').c_str());  // 28 bytes
    Global::sharedGlobal().LibLog("%s", std::string(20, 'b').c_str());  // the same second: over the cap
    clock->advance(std::chrono::seconds(1));
    Global::sharedGlobal().LibLog("%s", std::string(30, 'c').c_str());  // 38 bytes, a new file
    clock->advance(std::chrono::seconds(1));
    Global::sharedGlobal().LibLog("d");
    Global::sharedGlobal().LibLog("e");

    std::vector<std::string> names;
    for (const auto& f : logFiles()) names.push_back(f.filename().string());
    std::sort(names.begin(), names.end());
    ASSERT_EQ(names,
              (std::vector<std::string>{"2024-03-05 14:07:10 +0000.txt", "2024-03-05 14:07:11 +0000.txt"}))
        << "the first file, the oldest, is gone";
    EXPECT_EQ(readAll(logFolder() / names[0]), "LIBRARY:" + std::string(30, 'c'));
    EXPECT_EQ(readAll(logFolder() / names[1]), "LIBRARY:d\r\nLIBRARY:e");
}

TEST_F(GlobalTest, ClearLogEmptiesTheFolderAndLoggingResumes) {
    auto facade = std::make_shared<Vendamo>();
    facade->setLogMode(true);
    facade->setfilemode(true);
    facade->APPLog("before");
    ASSERT_EQ(logFiles().size(), 1u);
    facade->ClearLog();
    EXPECT_TRUE(logFiles().empty());

    facade->APPLog("after");
    const auto files = logFiles();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(readAll(files[0]), "Application:after");
}

TEST_F(GlobalTest, SecretsAreMaskedInLoggedReplies) {
    const std::string body =
        R"({"data":{"name":"pavora","login":"L0GIN","passkey":"PASS1","passkey2":"PASS2","token":"T0K",)"
        R"("Passkey":"PASS3","apiKey":"K3Y","record":[{"CardNumber":"4111111111111111","cvv":"CVV-9"},)"
        R"({"Note":"card 5500 0000 0000 0004"},{"Card Number":"CN-SPACED","pin block":"PB-SPACED"}]}})";
    const std::string shown = Global::maskedForLog(body);
    for (const char* secret : {"L0GIN", "PASS1", "PASS2", "T0K", "PASS3", "K3Y", "4111111111111111", "CVV-9",
                               "5500 0000 0000 0004", "CN-SPACED", "PB-SPACED"}) {
        SCOPED_TRACE(secret);
        EXPECT_EQ(shown.find(secret), std::string::npos);
    }
    EXPECT_NE(shown.find("pavora"), std::string::npos);
    EXPECT_EQ(Global::maskedForLog("login=L0GIN"), "(11 bytes, not JSON)");
}

// Replies are bounded when parsed; a value built in the process is not, and masking must not
// recurse once per level through it.
TEST_F(GlobalTest, DeepNestingNeitherParsesNorExhaustsTheStack) {
    constexpr std::size_t kLevels = 100'000;
    const std::string deep = std::string(kLevels, '[') + std::string(kLevels, ']');
    vplatform::LogCapture log;
    EXPECT_FALSE(Global::dictionaryWithJsonString(deep));
    EXPECT_TRUE(log.contains("jsonfailure\xEF\xBC\x9Anested deeper than"));
    EXPECT_EQ(Global::maskedForLog(deep), "(" + std::to_string(deep.size()) + " bytes, not JSON)");
    EXPECT_FALSE(log.contains("[[[["));

    Value root = Value::object();
    Value* at = &root;
    for (std::size_t i = 0; i < kLevels; ++i) at = &((*at)["next"] = Value::object());
    (*at)["apiKey"] = "DEEP-SECRET";
    Global::maskSecrets(root);
    EXPECT_EQ((*at)["apiKey"], "****");
}

TEST_F(GlobalTest, FileControlStaysInsideDocuments) {
    const FileControl files;
    EXPECT_TRUE(files.createDir("notes"));
    EXPECT_TRUE(files.writeFileInDirAtFile("one", "notes", "a.txt"));
    EXPECT_TRUE(files.appendContentInDirAtFile("two", "notes", "a.txt"));
    EXPECT_EQ(files.readFileAtFile("notes", "a.txt"), "one\r\ntwo");
    EXPECT_FALSE(files.appendContentInDirAtFile("x", "notes", "missing.txt"));
    EXPECT_EQ(files.getfileList("notes"), std::vector<std::string>{"a.txt"});
    EXPECT_TRUE(files.getfileList("nothing-here").empty());

    for (const auto& [dir, file] :
         std::vector<std::pair<std::string, std::string>>{{"..", "escape.txt"},
                                                          {"notes", "../escape.txt"},
                                                          {"/tmp", "escape.txt"},
                                                          {"notes/../..", "e.txt"}}) {
        EXPECT_FALSE(files.writeFileInDirAtFile("x", dir, file)) << dir << " " << file;
    }
    EXPECT_FALSE(fs::exists(vplatform::Paths::documentsDirectory().parent_path() / "escape.txt"));
    files.deleteFileTheFile("notes", "a.txt");
    EXPECT_TRUE(files.getfileList("notes").empty());
}

TEST_F(GlobalTest, VersionAndSwitchesReachGlobal) {
    EXPECT_EQ(Vendamo::KTSversion(), "v1.1-BUILD3");
    auto facade = std::make_shared<Vendamo>();
    facade->setProduction(true);
    EXPECT_TRUE(facade->getProduction());
    EXPECT_TRUE(Global::sharedGlobal().inProduction());
    facade->setProduction(false);
    EXPECT_FALSE(facade->getProduction());
}

}  // namespace
}  // namespace vendamo
