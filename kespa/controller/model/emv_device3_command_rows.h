/*
 * Describes the commands the host sends as compile-time constants, pairing a name and an ID with
 * the rules for state, gate, link write, timer budget and final time-out. Nothing here runs: the
 * rows are inline constexpr aggregates, so including files share one read-only object per row and
 * need no lock. A row lists values only as far as the last one that differs from the struct's
 * defaults. The values are positional, so reordering the struct's members changes what the rows
 * mean. Names are distinct but some IDs are shared, so an ID alone does not select a row.
 */
#pragma once

// The rows of the command table that the host sends, each a named constant: a command operation names
// its row, and the gate, the send path and the timers read the row's ID and rules from it instead of
// looking a command name up. The table of every name and ID is built from these rows and the reader's
// own (emv_device3_format_protocol.cpp).

#include <cstdint>
#include <string_view>

namespace draviton {  // What the controller's state is once a command has gone out on the current protocol.
// The rule is stated in each row and not derived from the name. In the rows below, HostAck_ names
// carry Idle, while HostResult_ names keep WaitForAnswer: they reply to the reader, yet an answer
// to them is still awaited.
enum class EmvDevice3_StateRule : std::uint8_t {
    WaitForAnswer,  // the reader's answer is awaited (WaitingForResponse)
    Idle,           // an acknowledgement: nothing is awaited
    // Used by HostCmd_StartPrintMode_0x8108 alone.
    Printing,       // print mode begins
    // Used by HostCmd_CAPK_getCAPKList_0x8280 alone; that row still has a timer budget, so an
    // unchanged state does not mean an untimed command.
    Unchanged,      // the state stays as it was
};

// What a final time-out of the command reports once its sends are spent.
enum class EmvDevice3_TimeoutRule : std::uint8_t {
    // The default. HostCmd_StartEmv_0x8200, for example, reports its ID 8200 this way after its
    // third send goes unanswered.
    CommError,      // error CommError "... no respond ..." with the command's ID
    // For a command whose purpose is to end the link, where an error would only announce the
    // expected loss.
    Silent,         // nothing: the link is going anyway
    NoCard,         // the card check ends with NoCard
    StartUpFailed,  // the Bluetooth link that did not start is closed with its FailToStart error
    // Shared by the initialisation and the device information query, the two rows that can serve
    // to find out whether a reader is present.
    DeviceInfo,     // a presence check answers "not here"; a USB link that did not start is closed
};

// One row of the command table: the command's name, its ID as hexadecimal text and the rules the
// command engine applies to it, so that no rule compares names.
struct EmvDevice3_CommandRow {
    // A view of a string literal, so it stays valid for the whole program; a row built from a
    // temporary string would leave it dangling. This is the member that tells apart rows with the
    // same ID.
    std::string_view name;
    // Digits only, without a 0x prefix, two for each byte. The length varies: "55" is one byte and
    // "8000" is two, so code that reads it must not assume four digits.
    std::string_view code;
    // A new acknowledgement row has to state Idle itself. Left at this default, it would put the
    // controller into waiting for an answer to a message that ends an exchange.
    EmvDevice3_StateRule stateRule = EmvDevice3_StateRule::WaitForAnswer;
    // Passes the gate while the reader has not answered the command in flight: print data follows a
    // print exchange. Nothing else may, a cancel included: one command is outstanding at a time.
    bool overtakesCommandInFlight = false;
    // Written to a Low Energy reader without a response.
    bool bleWithoutResponse = false;
    // The command timer's budget: sends in all and the wait for each answer; a negative count leaves
    // the budget to the engine's rules (the initialisation's depends on the link, for one).
    std::int8_t timerSends = -1;
    // The length of one wait, not of the whole exchange: 6 sends with 10 seconds each give up
    // after about 60 seconds. Rows with a count of -1 write 0 here only to fill the position.
    float timerWaitSeconds = 0;
    // The last member, so a row that needs another rule must spell out everything before it, the
    // -1 and 0 of an engine-chosen budget included.
    EmvDevice3_TimeoutRule timeoutRule = EmvDevice3_TimeoutRule::CommError;
};

// The host's rows, named after their commands.
namespace emv3_row {
// Eight sends of one second each give the link about 8 seconds to start before it is closed with
// the start-up error.
inline constexpr EmvDevice3_CommandRow kCmdSet_BluetoothStartUp_0x55{
    "kCmdSet_BluetoothStartUp_0x55",      "55", EmvDevice3_StateRule::WaitForAnswer, false, false, 8, 1.0f,
    EmvDevice3_TimeoutRule::StartUpFailed};
// Stays on the defaults, unlike the Bluetooth start-up above: the engine chooses the budget, and a
// final time-out is a CommError with ID 66.
inline constexpr EmvDevice3_CommandRow kCmdSet_StartUp_0x66{"kCmdSet_StartUp_0x66", "66"};
// The false, -1 and 0 values repeat the defaults and are there only to reach the time-out rule.
// Writing a fixed count here would take the choice of budget away from the link-dependent rule.
inline constexpr EmvDevice3_CommandRow HostCmd_Init_0x50{"HostCmd_Init_0x50",
                                                         "50",
                                                         EmvDevice3_StateRule::WaitForAnswer,
                                                         false,
                                                         false,
                                                         -1,
                                                         0,
                                                         EmvDevice3_TimeoutRule::DeviceInfo};
// The name carries no ID suffix, so the ID has to come from the code member and cannot be parsed
// out of the name.
inline constexpr EmvDevice3_CommandRow HostCmd_IsDeviceHere_Freq_9000and5000{
    "HostCmd_IsDeviceHere_Freq_9000and5000", "FF"};
// Typical acknowledgement row: once it is sent the state is Idle, so the timer members are left at
// their defaults.
inline constexpr EmvDevice3_CommandRow HostAck_onPowerButtonPressed_0x830B{
    "HostAck_onPowerButtonPressed_0x830B", "830B", EmvDevice3_StateRule::Idle};
inline constexpr EmvDevice3_CommandRow HostAck_onDeviceReset_0x830D{"HostAck_onDeviceReset_0x830D", "830D",
                                                                    EmvDevice3_StateRule::Idle};
inline constexpr EmvDevice3_CommandRow HostAck_onPowerDown_0x830F{"HostAck_onPowerDown_0x830F", "830F",
                                                                  EmvDevice3_StateRule::Idle};
// Waits for an answer and reports CommError when none comes. Powering down is not treated like the
// forced disconnect below, which times out silently.
inline constexpr EmvDevice3_CommandRow HostCmd_powerDown_0x8004{"HostCmd_powerDown_0x8004", "8004"};
inline constexpr EmvDevice3_CommandRow HostCmd_enterStandbyMode_0x8312{"HostCmd_enterStandbyMode_0x8312",
                                                                       "8312"};
inline constexpr EmvDevice3_CommandRow HostAck_onEnterStandbyMode_0x8315{"HostAck_onEnterStandbyMode_0x8315",
                                                                         "8315", EmvDevice3_StateRule::Idle};
// Answers a disconnect that the reader asked for, so it ends the exchange; the row after it is the
// host's own request and waits.
inline constexpr EmvDevice3_CommandRow HostAck_DeviceRequestForceDisconnect_0x8311{
    "HostAck_DeviceRequestForceDisconnect_0x8311", "8311", EmvDevice3_StateRule::Idle};
// Two sends of 0.3 seconds limit the delay to about 0.6 seconds, after which the time-out passes
// without a report because the link is going anyway.
inline constexpr EmvDevice3_CommandRow HostCmd_ForceDisconnectBT_0x802A{
    "HostCmd_ForceDisconnectBT_0x802A", "802A", EmvDevice3_StateRule::WaitForAnswer, false, false, 2, 0.3f,
    EmvDevice3_TimeoutRule::Silent};
// Has the same time-out rule as the initialisation, so a missing answer can mean that the reader
// is not here and is not bound to be a CommError.
inline constexpr EmvDevice3_CommandRow HostCmd_GetDeviceInfo_0x8000{
    "HostCmd_GetDeviceInfo_0x8000",    "8000", EmvDevice3_StateRule::WaitForAnswer, false, false, -1, 0,
    EmvDevice3_TimeoutRule::DeviceInfo};
// A cancel does not overtake a command in flight, so the gate holds it back until the reader has
// answered. HostCmd_disableAccountSelection_0x8010 has the same ID.
inline constexpr EmvDevice3_CommandRow HostCmd_GenericCancel_0x8010{"HostCmd_GenericCancel_0x8010", "8010"};
inline constexpr EmvDevice3_CommandRow HostCmd_GetKsn_0x8238{"HostCmd_GetKsn_0x8238", "8238"};
// The card data reads come as a pair of rows: the command waits for the reader, and the
// acknowledgement that follows, 8231 here, returns the state to Idle. The balance and log rows
// below are built the same way.
inline constexpr EmvDevice3_CommandRow HostCmd_GetEmvCardData_0x822E{"HostCmd_GetEmvCardData_0x822E", "822E"};
inline constexpr EmvDevice3_CommandRow HostAck_GetEmvCardData_0x8231{"HostAck_GetEmvCardData_0x8231", "8231",
                                                                     EmvDevice3_StateRule::Idle};
inline constexpr EmvDevice3_CommandRow HostCmd_GetEmvCardBalance_0x8274{"HostCmd_GetEmvCardBalance_0x8274",
                                                                        "8274"};
inline constexpr EmvDevice3_CommandRow HostAck_GetEmvCardBalance_0x8277{"HostAck_GetEmvCardBalance_0x8277",
                                                                        "8277", EmvDevice3_StateRule::Idle};
inline constexpr EmvDevice3_CommandRow HostCmd_GetEmvTransactionLog_0x8278{
    "HostCmd_GetEmvTransactionLog_0x8278", "8278"};
inline constexpr EmvDevice3_CommandRow HostAck_GetEmvTransactionLog_0x827B{
    "HostAck_GetEmvTransactionLog_0x827B", "827B", EmvDevice3_StateRule::Idle};
inline constexpr EmvDevice3_CommandRow HostCmd_GetEmvLoadLog_0x827C{"HostCmd_GetEmvLoadLog_0x827C", "827C"};
inline constexpr EmvDevice3_CommandRow HostAck_GetEmvLoadLog_0x827F{"HostAck_GetEmvLoadLog_0x827F", "827F",
                                                                    EmvDevice3_StateRule::Idle};
// The budget is left to the engine, but the ending is fixed here: running out of sends is a normal
// result of the card check, NoCard, and not a communication error.
inline constexpr EmvDevice3_CommandRow HostCmd_CheckCardMode_0x8100{
    "HostCmd_CheckCardMode_0x8100", "8100", EmvDevice3_StateRule::WaitForAnswer, false, false, -1, 0,
    EmvDevice3_TimeoutRule::NoCard};
inline constexpr EmvDevice3_CommandRow HostAck_ReturnCheckCardResult_0x8103{
    "HostAck_ReturnCheckCardResult_0x8103", "8103", EmvDevice3_StateRule::Idle};
inline constexpr EmvDevice3_CommandRow HostAck_DeviceRequestCard_0x823F{"HostAck_DeviceRequestCard_0x823F",
                                                                        "823F", EmvDevice3_StateRule::Idle};
inline constexpr EmvDevice3_CommandRow HostAck_RequestClearDisplay_0x8007{
    "HostAck_RequestClearDisplay_0x8007", "8007", EmvDevice3_StateRule::Idle};
// Shares ID 8009 with HostAck_FirmwareReturnDebugMessage_0x8009. Both are Idle with default
// budgets, so they differ in name only.
inline constexpr EmvDevice3_CommandRow HostAck_RequestDisplayTextAck_0x8009{
    "HostAck_RequestDisplayTextAck_0x8009", "8009", EmvDevice3_StateRule::Idle};
// Three sends of 3 seconds, about 9 seconds in all, after which the default CommError applies.
inline constexpr EmvDevice3_CommandRow HostCmd_StartEmv_0x8200{
    "HostCmd_StartEmv_0x8200", "8200", EmvDevice3_StateRule::WaitForAnswer, false, false, 3, 3.0f};
inline constexpr EmvDevice3_CommandRow HostCmd_EnableAmountMode_0x8202{"HostCmd_EnableAmountMode_0x8202",
                                                                       "8202"};
inline constexpr EmvDevice3_CommandRow HostAck_ReturnAmountResult_0x8205{"HostAck_ReturnAmountResult_0x8205",
                                                                         "8205", EmvDevice3_StateRule::Idle};
inline constexpr EmvDevice3_CommandRow HostAck_ReturnAmountConfirmResult_0x8209{
    "HostAck_ReturnAmountConfirmResult_0x8209", "8209", EmvDevice3_StateRule::Idle};
// Only acknowledges the reader's request for an amount. The amount itself goes out as
// HostCmd_SetAmount_0x8206, which waits for an answer.
inline constexpr EmvDevice3_CommandRow HostAck_RequestSetAmount_0x8241{"HostAck_RequestSetAmount_0x8241",
                                                                       "8241", EmvDevice3_StateRule::Idle};
inline constexpr EmvDevice3_CommandRow HostCmd_SetAmount_0x8206{"HostCmd_SetAmount_0x8206", "8206"};
inline constexpr EmvDevice3_CommandRow HostAck_RequestTerminalTime_0x8111{
    "HostAck_RequestTerminalTime_0x8111", "8111", EmvDevice3_StateRule::Idle};
// The request for the time is acknowledged by the Idle row above; sending the time is a command of
// its own and is awaited.
inline constexpr EmvDevice3_CommandRow HostCmd_sendTerminalTime_0x8114{"HostCmd_sendTerminalTime_0x8114",
                                                                       "8114"};
inline constexpr EmvDevice3_CommandRow HostAck_RequestSelectApplication_0x820B{
    "HostAck_RequestSelectApplication_0x820B", "820B", EmvDevice3_StateRule::Idle};
// Carries the host's choice to the reader and so keeps WaitForAnswer. Marking it Idle, like the
// acknowledgement before it, would stop the controller from waiting for the reader's reply.
inline constexpr EmvDevice3_CommandRow HostResult_SelectApplication_0x820C{
    "HostResult_SelectApplication_0x820C", "820C"};
inline constexpr EmvDevice3_CommandRow HostAck_RequestPinEntry_0x8213{"HostAck_RequestPinEntry_0x8213",
                                                                      "8213", EmvDevice3_StateRule::Idle};
inline constexpr EmvDevice3_CommandRow HostResult_sendPinEntryResult_0x8214{
    "HostResult_sendPinEntryResult_0x8214", "8214"};
inline constexpr EmvDevice3_CommandRow HostCmd_StartPinEntry_0x8104{"HostCmd_StartPinEntry_0x8104", "8104"};
// Two acknowledgements share this name up to the suffix, 8107 here and 8211 below. They have
// different IDs and are not interchangeable.
inline constexpr EmvDevice3_CommandRow HostAck_ReturnPinEntryResult_0x8107{
    "HostAck_ReturnPinEntryResult_0x8107", "8107", EmvDevice3_StateRule::Idle};
inline constexpr EmvDevice3_CommandRow HostAck_ReturnPinEntryResult_0x8211{
    "HostAck_ReturnPinEntryResult_0x8211", "8211", EmvDevice3_StateRule::Idle};
inline constexpr EmvDevice3_CommandRow HostAck_RequestFinalConfirm_0x8229{
    "HostAck_RequestFinalConfirm_0x8229", "8229", EmvDevice3_StateRule::Idle};
// The final confirmation is awaited like other commands, while the acknowledgement of the reader's
// request, 8229, is not.
inline constexpr EmvDevice3_CommandRow HostCmd_finalConfirm_0x822A{"HostCmd_finalConfirm_0x822A", "822A"};
inline constexpr EmvDevice3_CommandRow HostAck_RequestVerifyID_0x8233{"HostAck_RequestVerifyID_0x8233",
                                                                      "8233", EmvDevice3_StateRule::Idle};
inline constexpr EmvDevice3_CommandRow HostResult_VerifyID_0x822C{"HostResult_VerifyID_0x822C", "822C"};
// The name ends in XXXX while the ID text is 0000, another row whose ID cannot be read from its
// name.
inline constexpr EmvDevice3_CommandRow HostCmd_CheckServerConnectivity_0xXXXX{
    "HostCmd_CheckServerConnectivity_0xXXXX", "0000"};
inline constexpr EmvDevice3_CommandRow HostAck_LargeEmvData_0x8249{"HostAck_LargeEmvData_0x8249", "8249",
                                                                   EmvDevice3_StateRule::Idle};
inline constexpr EmvDevice3_CommandRow HostCmd_sendOnlineProcessResult_0x8218{
    "HostCmd_sendOnlineProcessResult_0x8218", "8218"};
inline constexpr EmvDevice3_CommandRow HostAck_ReturnTransactionResult_0x8227{
    "HostAck_ReturnTransactionResult_0x8227", "8227", EmvDevice3_StateRule::Idle};
// Two separate layers: the Low Energy write asks for no response from the link, yet the reader's
// own answer to the command is still awaited.
inline constexpr EmvDevice3_CommandRow HostCmd_OTA_GenericCmd_0x8300{
    "HostCmd_OTA_GenericCmd_0x8300", "8300", EmvDevice3_StateRule::WaitForAnswer, false, true};
// Written without a link response like the update command above, and likewise awaited at command
// level, with the budget left to the engine.
inline constexpr EmvDevice3_CommandRow HostCmd_Echo_0x800E{"HostCmd_Echo_0x800E", "800E",
                                                           EmvDevice3_StateRule::WaitForAnswer, false, true};
inline constexpr EmvDevice3_CommandRow HostCmd_GetPhoneNumber_0x823A{"HostCmd_GetPhoneNumber_0x823A", "823A"};
inline constexpr EmvDevice3_CommandRow HostAck_GetPhoneNumber_0x823D{"HostAck_GetPhoneNumber_0x823D", "823D",
                                                                     EmvDevice3_StateRule::Idle};
// The one row that begins print mode. A changed state rule here would leave the controller outside
// the Printing state after the command has gone out.
inline constexpr EmvDevice3_CommandRow HostCmd_StartPrintMode_0x8108{"HostCmd_StartPrintMode_0x8108", "8108",
                                                                     EmvDevice3_StateRule::Printing};
inline constexpr EmvDevice3_CommandRow HostAck_DeviceRequestPrintData_0x810B{
    "HostAck_DeviceRequestPrintData_0x810B", "810B", EmvDevice3_StateRule::Idle};
// The only row allowed past the gate while another command is unanswered. The first true grants
// that and the second selects writing without a response, so swapping or dropping one changes a
// different rule.
inline constexpr EmvDevice3_CommandRow HostCmd_SendPrintData_0x8116{
    "HostCmd_SendPrintData_0x8116", "8116", EmvDevice3_StateRule::WaitForAnswer, true, true};
inline constexpr EmvDevice3_CommandRow HostAck_PrintResult_0x810D{"HostAck_PrintResult_0x810D", "810D",
                                                                  EmvDevice3_StateRule::Idle};
// A separate acknowledgement from the print result's 810D above; both return the state to Idle.
inline constexpr EmvDevice3_CommandRow HostAck_PrintDataEnd_0x8119{"HostAck_PrintDataEnd_0x8119", "8119",
                                                                   EmvDevice3_StateRule::Idle};
// The three APDU rows state no budget, so how long a card exchange may take is decided by the
// engine and not by this table.
inline constexpr EmvDevice3_CommandRow HostCmd_APDU_PowerOnIcc_0x8250{"HostCmd_APDU_PowerOnIcc_0x8250",
                                                                      "8250"};
inline constexpr EmvDevice3_CommandRow HostCmd_APDU_PowerOfIcc_0x8252{"HostCmd_APDU_PowerOfIcc_0x8252",
                                                                      "8252"};
inline constexpr EmvDevice3_CommandRow HostCmd_APDU_ExchangeCommand_0x8254{
    "HostCmd_APDU_ExchangeCommand_0x8254", "8254"};
inline constexpr EmvDevice3_CommandRow HostCmd_EncryptPin_0x8236{"HostCmd_EncryptPin_0x8236", "8236"};
inline constexpr EmvDevice3_CommandRow HostCmd_EncryptData_0x810E{"HostCmd_EncryptData_0x810E", "810E"};
inline constexpr EmvDevice3_CommandRow HostAck_EncryptData_0x8113{"HostAck_EncryptData_0x8113", "8113",
                                                                  EmvDevice3_StateRule::Idle};
// Six sends of 10 seconds: an unanswered injection is reported after about a minute. The other key
// injection rows below use the same budget.
inline constexpr EmvDevice3_CommandRow HostCmd_InjectKey_0x8036{
    "HostCmd_InjectKey_0x8036", "8036", EmvDevice3_StateRule::WaitForAnswer, false, false, 6, 10.0f};
inline constexpr EmvDevice3_CommandRow HostCmd_InjectSessionKey_0x8306{
    "HostCmd_InjectSessionKey_0x8306", "8306", EmvDevice3_StateRule::WaitForAnswer, false, false, 6, 10.0f};
inline constexpr EmvDevice3_CommandRow HostCmd_InjectSessionKeyWithThreeEncKey_0x8046{
    "HostCmd_InjectSessionKeyWithThreeEncKey_0x8046",
    "8046",
    EmvDevice3_StateRule::WaitForAnswer,
    false,
    false,
    6,
    10.0f};
// The budget belongs to one command and not to a whole injection: this row and the three after it
// each get their own six sends.
inline constexpr EmvDevice3_CommandRow HostCmd_InjectMasterKey_SetTSK_0x8C32{
    "HostCmd_InjectMasterKey_SetTSK_0x8C32",
    "8C32",
    EmvDevice3_StateRule::WaitForAnswer,
    false,
    false,
    6,
    10.0f};
inline constexpr EmvDevice3_CommandRow HostCmd_InjectMasterKey_SetTKEK_0x8C36{
    "HostCmd_InjectMasterKey_SetTKEK_0x8C36",
    "8C36",
    EmvDevice3_StateRule::WaitForAnswer,
    false,
    false,
    6,
    10.0f};
inline constexpr EmvDevice3_CommandRow HostCmd_InjectMasterKey_SetTCMACK_0x8C3A{
    "HostCmd_InjectMasterKey_SetTCMACK_0x8C3A",
    "8C3A",
    EmvDevice3_StateRule::WaitForAnswer,
    false,
    false,
    6,
    10.0f};
inline constexpr EmvDevice3_CommandRow HostCmd_InjectMasterKey_InjectKeybundle_0x8C3E{
    "HostCmd_InjectMasterKey_InjectKeybundle_0x8C3E",
    "8C3E",
    EmvDevice3_StateRule::WaitForAnswer,
    false,
    false,
    6,
    10.0f};
// Keeps the budget of the injection rows although it switches injection off.
inline constexpr EmvDevice3_CommandRow HostCmd_DisableInjectMK_0x8040{
    "HostCmd_DisableInjectMK_0x8040", "8040", EmvDevice3_StateRule::WaitForAnswer, false, false, 6, 10.0f};
inline constexpr EmvDevice3_CommandRow HostCmd_InjectMasterKeyWithEncMkAndKcv_0x8044{
    "HostCmd_InjectMasterKeyWithEncMkAndKcv_0x8044",
    "8044",
    EmvDevice3_StateRule::WaitForAnswer,
    false,
    false,
    6,
    10.0f};
// ID 8270 is shared by the terminal setting, AID, GPRS and WiFi reads. A lookup from 8270 back to
// a row is therefore ambiguous, and the name must be kept to know which read is running.
inline constexpr EmvDevice3_CommandRow HostCmd_ReadTerminalSetting_0x8270{
    "HostCmd_ReadTerminalSetting_0x8270", "8270"};
// ID 8272 is shared by the five update rows. The budget differs between them, so the timer has to
// take it from the row that was sent and not from the ID.
inline constexpr EmvDevice3_CommandRow HostCmd_UpdateTerminalSetting_SingleTag_0x8272{
    "HostCmd_UpdateTerminalSetting_SingleTag_0x8272",
    "8272",
    EmvDevice3_StateRule::WaitForAnswer,
    false,
    false,
    6,
    10.0f};
inline constexpr EmvDevice3_CommandRow HostCmd_UpdateTerminalSettings_MultipleTags_0x8272{
    "HostCmd_UpdateTerminalSettings_MultipleTags_0x8272",
    "8272",
    EmvDevice3_StateRule::WaitForAnswer,
    false,
    false,
    6,
    10.0f};
inline constexpr EmvDevice3_CommandRow HostCmd_ReadAID_0x8270{"HostCmd_ReadAID_0x8270", "8270"};
// A single send with a wait of 180 seconds: a slow update is given time and is not sent again. The
// other rows with ID 8272 send up to six times with 10 seconds each.
inline constexpr EmvDevice3_CommandRow HostCmd_UpdateAID_0x8272{
    "HostCmd_UpdateAID_0x8272", "8272", EmvDevice3_StateRule::WaitForAnswer, false, false, 1, 180.0f};
inline constexpr EmvDevice3_CommandRow HostCmd_ReadGprsSetting_0x8270{"HostCmd_ReadGprsSetting_0x8270",
                                                                      "8270"};
// Back to six sends of 10 seconds in spite of the ID it shares with the AID update.
inline constexpr EmvDevice3_CommandRow HostCmd_UpdateGprsSetting_0x8272{
    "HostCmd_UpdateGprsSetting_0x8272", "8272", EmvDevice3_StateRule::WaitForAnswer, false, false, 6, 10.0f};
inline constexpr EmvDevice3_CommandRow HostCmd_ReadWiFiSetting_0x8270{"HostCmd_ReadWiFiSetting_0x8270",
                                                                      "8270"};
inline constexpr EmvDevice3_CommandRow HostCmd_UpdateWiFiSetting_0x8272{
    "HostCmd_UpdateWiFiSetting_0x8272", "8272", EmvDevice3_StateRule::WaitForAnswer, false, false, 6, 10.0f};
inline constexpr EmvDevice3_CommandRow HostCmd_tarmuExchangeApdu_0x8234{"HostCmd_tarmuExchangeApdu_0x8234",
                                                                        "8234"};
// Starting detection leaves the budget to the engine, while stopping it, below, has a fixed one.
inline constexpr EmvDevice3_CommandRow HostCmd_NFC_New_startNfcDetection_0x8260{
    "HostCmd_NFC_New_startNfcDetection_0x8260", "8260"};
inline constexpr EmvDevice3_CommandRow HostAck_NFC_New_nfcDetectCardResult_0x8267{
    "HostAck_NFC_New_nfcDetectCardResult_0x8267", "8267", EmvDevice3_StateRule::Idle};
inline constexpr EmvDevice3_CommandRow HostCmd_NFC_New_nfcDataExchange_0x8264{
    "HostCmd_NFC_New_nfcDataExchange_0x8264", "8264"};
// Six sends of 1.5 seconds, about 9 seconds in all, so a lost stop command is repeated soon.
inline constexpr EmvDevice3_CommandRow HostCmd_NFC_New_stopNfcDetection_0x8262{
    "HostCmd_NFC_New_stopNfcDetection_0x8262",
    "8262",
    EmvDevice3_StateRule::WaitForAnswer,
    false,
    false,
    6,
    1.5f};
inline constexpr EmvDevice3_CommandRow HostAck_NFC_onReturnVASResult_0x8129{
    "HostAck_NFC_onReturnVASResult_0x8129", "8129", EmvDevice3_StateRule::Idle};
inline constexpr EmvDevice3_CommandRow HostAck_onRequestStartEmv_0x812B{"HostAck_onRequestStartEmv_0x812B",
                                                                        "812B", EmvDevice3_StateRule::Idle};
// Sending the list request leaves the controller's state as it was, but the timer still allows six
// sends of 10 seconds and ends in CommError.
inline constexpr EmvDevice3_CommandRow HostCmd_CAPK_getCAPKList_0x8280{
    "HostCmd_CAPK_getCAPKList_0x8280", "8280", EmvDevice3_StateRule::Unchanged, false, false, 6, 10.0f};
// Unlike the list request above, this one moves the state to waiting for an answer; the remaining
// CAPK rows do the same.
inline constexpr EmvDevice3_CommandRow HostCmd_CAPK_getCAPKDetail_0x8282{
    "HostCmd_CAPK_getCAPKDetail_0x8282", "8282", EmvDevice3_StateRule::WaitForAnswer, false, false, 6, 10.0f};
inline constexpr EmvDevice3_CommandRow HostCmd_CAPK_findCAPKLocation_0x8284{
    "HostCmd_CAPK_findCAPKLocation_0x8284",
    "8284",
    EmvDevice3_StateRule::WaitForAnswer,
    false,
    false,
    6,
    10.0f};
inline constexpr EmvDevice3_CommandRow HostCmd_CAPK_updateCAPK_0x8286{
    "HostCmd_CAPK_updateCAPK_0x8286", "8286", EmvDevice3_StateRule::WaitForAnswer, false, false, 6, 10.0f};
inline constexpr EmvDevice3_CommandRow HostCmd_CAPK_getEmvReportList_0x8288{
    "HostCmd_CAPK_getEmvReportList_0x8288",
    "8288",
    EmvDevice3_StateRule::WaitForAnswer,
    false,
    false,
    6,
    10.0f};
inline constexpr EmvDevice3_CommandRow HostCmd_CAPK_getEmvReport_0x828A{
    "HostCmd_CAPK_getEmvReport_0x828A", "828A", EmvDevice3_StateRule::WaitForAnswer, false, false, 6, 10.0f};
inline constexpr EmvDevice3_CommandRow HostCmd_enableAccountSelection_0x8130{
    "HostCmd_enableAccountSelection_0x8130", "8130"};
// The ID is that of the generic cancel, 8010, while the enabling command has its own, 8130. Code
// that sees only 8010 cannot tell the two uses apart.
inline constexpr EmvDevice3_CommandRow HostCmd_disableAccountSelection_0x8010{
    "HostCmd_disableAccountSelection_0x8010", "8010"};
inline constexpr EmvDevice3_CommandRow HostAck_onReturnAccountSelectionResult_0x8133{
    "HostAck_onReturnAccountSelectionResult_0x8133", "8133", EmvDevice3_StateRule::Idle};
inline constexpr EmvDevice3_CommandRow HostCmd_controlLED_0x8316{"HostCmd_controlLED_0x8316", "8316"};
// The largest send count in the table: twelve sends of one second, about 12 seconds in all.
inline constexpr EmvDevice3_CommandRow HostCmd_HostRequestEnableBluetooth_0x8032{
    "HostCmd_HostRequestEnableBluetooth_0x8032",
    "8032",
    EmvDevice3_StateRule::WaitForAnswer,
    false,
    false,
    12,
    1.0f};
// Has the same budget as the key injection rows, six sends of 10 seconds.
inline constexpr EmvDevice3_CommandRow HostCmd_KeyExchange_0x8034{
    "HostCmd_KeyExchange_0x8034", "8034", EmvDevice3_StateRule::WaitForAnswer, false, false, 6, 10.0f};
inline constexpr EmvDevice3_CommandRow HostCmd_DisplayPrompt_0x8134{"HostCmd_DisplayPrompt_0x8134", "8134"};
inline constexpr EmvDevice3_CommandRow HostAck_onReturnDisplayPromptResult_0x8137{
    "HostAck_onReturnDisplayPromptResult_0x8137", "8137", EmvDevice3_StateRule::Idle};
inline constexpr EmvDevice3_CommandRow HostAck_RequestPanConfirm_0x804D{"HostAck_RequestPanConfirm_0x804D",
                                                                        "804D", EmvDevice3_StateRule::Idle};
// Despite the word Result in its name this is an acknowledgement, so it is Idle, unlike the
// HostResult_ rows.
inline constexpr EmvDevice3_CommandRow HostAck_RequestPanConfirmResult_0x804F{
    "HostAck_RequestPanConfirmResult_0x804F", "804F", EmvDevice3_StateRule::Idle};
inline constexpr EmvDevice3_CommandRow HostCmd_IntegrityCheck_0x8050{"HostCmd_IntegrityCheck_0x8050", "8050"};
// Second row with ID 8009. An ID lookup cannot separate it from the display text acknowledgement.
inline constexpr EmvDevice3_CommandRow HostAck_FirmwareReturnDebugMessage_0x8009{
    "HostAck_FirmwareReturnDebugMessage_0x8009", "8009", EmvDevice3_StateRule::Idle};
// The ID text F0F0 does not appear in the name, and with no rules stated it is awaited and timed
// by the defaults.
inline constexpr EmvDevice3_CommandRow HostCmd_testCommandFormat_0xXXXX{"HostCmd_testCommandFormat_0xXXXX",
                                                                        "F0F0"};
}  // namespace emv3_row

}  // namespace draviton
