/*
 * Exercises controller state that needs no connected reader: the command record, the typed readers
 * of an event's slots, and the process-wide input options. The record is written directly and
 * cleared partly through a controller that owns it, so both must work on the same state. The input
 * options are one shared instance, so the thread test resets them before each round and once more
 * at the end. The exit test runs in a child process whose exit status carries the verdict.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "kespa/controller/engine/emv_device3_main_controller.h"
#include "kespa/controller/model/emv_device3_cmd_temp_data.h"
#include "kespa/controller/model/emv_device3_generic_event.h"
#include "kespa/controller/model/emv_device3_input_option.h"
#include "kespa/controller/model/emv_device3_keys.h"

namespace draviton {
namespace {

using namespace emv3_key;
using vplatform::Value;

// Only the values are filled in; whatever else the event holds keeps its default. The dictionary
// is taken by value and moved on, so a literal can be passed without a second copy.
EmvDevice3_EventDict event(Value values) {
    EmvDevice3_EventDict d;
    d.values = std::move(values);
    return d;
}

TEST(CommandRecord, FreshRecordDefaults) {
    EmvDevice3_CmdTempData record;
    const auto f = record.snapshot();
    EXPECT_EQ(f.callbackType, -1);
    EXPECT_TRUE(f.isEnableBluetoothByAudio);
    EXPECT_EQ(f.totalRemainingSendCount, 0);
    EXPECT_FALSE(f.timerInfoDict.has_value());
    EXPECT_TRUE(f.outCmdDictionary.is_object() && f.outCmdDictionary.empty());
}

// The clears run in sequence on one record, and each check after a clear also relies on the
// earlier clears having left its data in place. Adding a field to one of the clears can therefore
// fail a later step here.
TEST(CommandRecord, ClearsTouchOnlyWhatTheyName) {
    auto controller = EmvDevice3_MainController::create({});
    auto& record = *controller->cmdTempData();
    record.with([](auto& f) {
        f.isDeviceRequireLowOutputFreq = true;
        f.currDeviceInfoDictionary[kEmvDevice3_currDeviceInfoDictionary_deviceProductID] = "0300";
        f.outCmdDictionary[kEmvDevice3_outCmdDictionaryKey_getDeviceInfoType] = "isDeviceHere";
        f.outCmdDictionary[apiCommandName] = "HostCmd_GetKsn_0x8238";
        f.amountDataDict[kEmvDevice3_AmountDataDict_PresetAmountDict] = Value::object();
        f.amountDataDict["other"] = 1;
        f.numOfApplicationList = 3;
        f.totalRemainingSendCount = 2;
        f.currReceivedCmdName = "x";
    });
    // Of the two entries written to outCmdDictionary, the command name goes and the device info
    // type stays. maxBlockIndex was not set by this test and must read as 0 afterwards.
    controller->clearTempCommandDataAndDictionary();
    EXPECT_EQ(record.outCmdText(kEmvDevice3_outCmdDictionaryKey_getDeviceInfoType), "isDeviceHere");
    EXPECT_EQ(record.apiCommandName(), "");
    EXPECT_EQ(record.outCmdValue("maxBlockIndex"), 0);

    // Removes one key, not the dictionary: of the preset amount and "other": 1, exactly {"other":
    // 1} has to remain.
    record.clearPresetAmountData();
    EXPECT_EQ(record.read([](const auto& f) { return f.amountDataDict; }), (Value{{"other", 1}}));
    record.clearCmdTempData();
    const auto f = record.snapshot();
    EXPECT_EQ(f.numOfApplicationList, 0);
    EXPECT_EQ(f.totalRemainingSendCount, 0);
    EXPECT_EQ(f.currReceivedCmdName, "");

    // The product ID "0300" lived in this dictionary, so without it the controller no longer knows
    // its product. The low output frequency flag is a field of its own, yet it must fall in the
    // same call.
    record.clearCurrDeviceInfoDictionary();
    EXPECT_TRUE(controller->isUnknownProduct());
    EXPECT_FALSE(record.read([](const auto& g) { return g.isDeviceRequireLowOutputFreq; }));

    record.clearCommandHistory();  // empty histories: nothing happens
    // The history is added through the controller and read from the record, one list for each
    // direction.
    controller->addCommandHistory_Sent("a");
    controller->addCommandHistory_Received("b");
    EXPECT_EQ(record.commandHistoryArray_Sent(), std::vector<std::string>{"a"});
    record.clearCommandHistory();
    EXPECT_TRUE(record.commandHistoryArray_Sent().empty());
    EXPECT_TRUE(record.commandHistoryArray_Received().empty());
}

TEST(EventReaders, DefaultsForMissingAndMistypedSlots) {
    const EmvDevice3_EventDict empty;
    const auto full = event(Value{{kEmvDevice3_Wrapper_EnumValue1, 59},
                                  {kEmvDevice3_Wrapper_StringData1, "text"},
                                  {kEmvDevice3_Wrapper_StringData2, ""},
                                  {kEmvDevice3_Wrapper_BoolStatus1, true},
                                  {kEmvDevice3_Wrapper_IntValue1, 7},
                                  {kEmvDevice3_Wrapper_DictData, Value{{"a", "b"}}},
                                  {kEmvDevice3_Wrapper_ArrayData2, Value::array({1})}});
    using namespace emv3_event;
    struct EnumCase {
        const char* trace;
        const EmvDevice3_EventDict* dict;
        const char* key;
        std::int32_t expected;
    };
    // There are two different defaults. An event with no values at all gives 0, while an event
    // that has values but lacks the key, or holds text under it, gives 4.
    const EnumCase enums[] = {
        {"empty", &empty, kEmvDevice3_Wrapper_EnumValue1, 0},
        {"present", &full, kEmvDevice3_Wrapper_EnumValue1, 59},
        {"missing", &full, kEmvDevice3_Wrapper_IntValue2, 4},
        {"text", &full, kEmvDevice3_Wrapper_StringData1, 4},
    };
    for (const auto& c : enums) {
        SCOPED_TRACE(c.trace);
        EXPECT_EQ(getDictData_EmvDevice3_GlobalEnumKeyName(*c.dict, c.key), c.expected);
    }
    EXPECT_EQ(getDictData_StringDataKeyName(full, kEmvDevice3_Wrapper_StringData1), "text");
    EXPECT_EQ(getDictData_StringDataKeyName(full, kEmvDevice3_Wrapper_StringData2), "");
    EXPECT_EQ(getDictData_StringDataKeyName(full, kEmvDevice3_Wrapper_DictData), "")
        << "not a StringData slot";
    EXPECT_EQ(getDictData_StringDataKeyName(empty, kEmvDevice3_Wrapper_StringData1), "");
    EXPECT_TRUE(getDictData_BoolValue(full));
    EXPECT_FALSE(getDictData_BoolValue(empty));
    EXPECT_EQ(getDictData_IntValueKeyName(full, kEmvDevice3_Wrapper_IntValue1), 7);
    // The slot's name decides, not the type of its value: EnumValue1 holds the number 59, and the
    // integer reader still answers 0.
    EXPECT_EQ(getDictData_IntValueKeyName(full, kEmvDevice3_Wrapper_EnumValue1), 0) << "not an IntValue slot";
    EXPECT_EQ(getDictData_DictData(full), (Value{{"a", "b"}}));
    EXPECT_EQ(getDictData_DictData(empty), Value::object());
    EXPECT_EQ(getDictData_ArrayData(full), Value::array()) << "only ArrayData1 is read";
    EXPECT_FALSE(getDictData_NSObject(full).has_value());
}

// Threads that ask for the input options together, before any has them, all get the one instance.
TEST(InputOptionsShared, ThreadsAskingTogetherGetOneInstance) {
    // A race in creating the instance shows only when the first calls overlap, so the attempt is
    // repeated 50 times, each from a state without an instance.
    for (int round = 0; round < 50; ++round) {
        EmvDevice3_InputOption::resetForTesting();
        constexpr int kThreads = 8;
        std::atomic<int> ready{0};
        std::vector<std::shared_ptr<EmvDevice3_InputOption>> got(kThreads);
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i) {
            threads.emplace_back([&, i] {
                ++ready;
                // A spinning barrier: no thread goes on until all eight have counted themselves
                // in. Without it the first thread could have the instance before the last one is
                // even started.
                while (ready.load() < kThreads) {
                }
                // Each thread writes its own element of a vector that is already at full size, so
                // no lock is needed; the elements are read only after the joins.
                got[i] = EmvDevice3_InputOption::sharedInstance();
            });
        }
        for (auto& t : threads) t.join();
        for (int i = 1; i < kThreads; ++i) ASSERT_EQ(got[i], got[0]) << "round " << round;
    }
    EmvDevice3_InputOption::resetForTesting();
}

// A reader let go as the app exits is disconnected on the library's queue thread, whose reset ends a key
// removal in the input options while the program's statics are being destroyed, or after. This check runs
// after all of them: an exit handler registered before any static of the program is made runs once they
// are all destroyed.
std::atomic<bool> gInputOptionsExitCheckArmed{false};
// A constant array has no destructor, so the text can still be compared after the program's
// statics are gone.
constexpr char kInputOptionsExitTag[] = "a tag long enough that its text lives on the heap";

// Registered in every run of this program, so it must do nothing unless the exit test has armed
// it. The flag is an atomic with a trivial destructor and stays readable this late.
void checkInputOptionsAfterEveryStatic() {
    if (!gInputOptionsExitCheckArmed) return;
    const bool intact =
        EmvDevice3_InputOption::sharedInstance()->updateCAPKOption_isRemoveCAPK() &&
        EmvDevice3_InputOption::sharedInstance()->readTerminalSetting_inputTag() == kInputOptionsExitTag;
    EmvDevice3_InputOption::sharedInstance()->setUpdateCAPKOption_isRemoveCAPK(false);  // as the reset does
    // Ends the process at once with the verdict, in place of the status given to std::exit.
    std::_Exit(intact ? 0 : 1);
}

// Before the program's own static constructors, which register their destructors.
__attribute__((constructor(101))) void registerInputOptionsExitCheck() {
    // Exit handlers and static destructors run in the reverse order of their registration, so what
    // is registered first runs last. Priority 101 is the earliest one open to programs; lower ones
    // are reserved for the implementation.
    std::atexit(&checkInputOptionsAfterEveryStatic);
}

TEST(InputOptionsAtExit, OutliveEveryStaticOfTheProgram) {
    // This style starts the program afresh for the child instead of only forking it, so the exit
    // handler and the statics are set up in their real order there, and threads of earlier tests
    // play no part.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The statement runs in the child, so the parent's flag stays unarmed. Status 0 means the
    // options survived, 1 that their content was lost, and 2 that the check never took over the
    // exit.
    EXPECT_EXIT(
        {
            // No reference held here: at exit the options are reached through their accessor alone.
            EmvDevice3_InputOption::sharedInstance()->setUpdateCAPKOption_isRemoveCAPK(true);
            EmvDevice3_InputOption::sharedInstance()->setReadTerminalSetting_inputTag(kInputOptionsExitTag);
            gInputOptionsExitCheckArmed = true;
            std::exit(2);  // the check ends the process with its own status
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace draviton
