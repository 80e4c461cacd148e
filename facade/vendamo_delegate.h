#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "libinfo/vendamo_export.h"
#include "platform/core/error.h"
#include "platform/core/value.h"

namespace vendamo {

// What the app receives from the facade and the gateway drivers.
//
// Thread: every call arrives on the main queue (vplatform::MainQueue), one at a time, in the order
// the calls were made. The one exception is a report made while one of the app's own calls into
// Vendamo is still running (listed under "at once" below): it comes on the app's calling thread,
// before that call returns. An app that calls Vendamo from the main queue therefore sees every call
// there.
//
// Optional calls (devicedisattached, deviceattached, EMVApplicationList, captureSignature,
// transactionInDoubt, fileSetAside): overriding
// the method is enough to receive it. A body left as the default tells the driver that the app does
// not take the call, and the driver goes on as described below; so does an override of respondsTo
// that answers false for the call's selector. An override that calls the default body declines too.
//
// Result dictionaries (DriverResultDictionary) differ by gateway and operation; docs/api.md lists
// their keys. A failed operation gives a dictionary whose only key is "error" (a few gateway forms
// use "Error" or numbered "ERROR0", "ERROR1", ... keys; docs/api.md says which).
class VENDAMO_EXPORT VendamoDelegate {
  public:
    // The selector texts respondsTo is asked with, one spelling each.
    static constexpr std::string_view kDevicedisattached = "devicedisattached";
    static constexpr std::string_view kDeviceattached = "deviceattached";
    static constexpr std::string_view kEMVApplicationList = "EMVApplicationList:";
    static constexpr std::string_view kCaptureSignature = "captureSignature";
    static constexpr std::string_view kTransactionInDoubt = "transactionInDoubt:";
    static constexpr std::string_view kFileSetAside = "fileSetAside:";

    virtual ~VendamoDelegate() = default;

    // Start-up has finished. From the facade: NO with ("NO PUB KEY", -8001) when the bundle lacks
    // "public.pem" (start-up goes on, and the driver reports next), NO with ("Dictionary Check
    // Error", -1, -3 to -6) for a configuration that fails its check, NO with the transport's error
    // (-9001, or -9002 offline) when the maker's server cannot be reached. From the driver: Draviton
    // and Pavora YES at once; VureDudu YES once the Tillora library has started, NO with the
    // library's error, or NO without an error when an earlier start-up of this process started the
    // library. Answer: nothing; connect a device next.
    virtual void initialisCompletedWithError(bool success, const std::optional<vplatform::Error>& error) = 0;

    // The device chosen with connectDeviceConfigerror is ready (no error) or why not. Draviton and
    // Pavora: at once, inside connectDeviceConfigerror, with no error (Draviton again when the R620
    // connects during a sale; Draviton with ("Bluetooth LE unavailable", kErrorBluetoothUnavailable),
    // naming the bus, when the Bluetooth service cannot be reached); VureDudu: after the PIN-pad check,
    // terminal-management update and connection, with the library's error or ("ERROR", code) for a failed
    // update. Also at once with the refusal when connectDeviceConfigerror was given no error out-parameter.
    // Answer: nothing.
    virtual void deviceconnectionComplete(const std::optional<vplatform::Error>& error) = 0;

    // A sale ended (under VureDudu also a cash or cheque result). Answer: nothing. At once with
    // {"error": message} when processSaleWithError was refused and given no error out-parameter, and
    // under Pavora when the reader cannot start the sale.
    virtual void transactionSaleCompleted(const vplatform::Value& result) = 0;
    // An authorisation ended (Draviton, Pavora; refused under VureDudu). At once as for a sale.
    virtual void transAuthorizationCompleted(const vplatform::Value& result) = 0;
    // A refund ended. At once with {"error": message} for a refusal without an out-parameter.
    virtual void transactionReturnCompleted(const vplatform::Value& result) = 0;
    // A capture ended (Draviton, Pavora; refused under VureDudu). At once as for a refund.
    virtual void transactionCaptureCompleted(const vplatform::Value& result) = 0;
    // A void ended. At once with {"error": message} for a refusal without an out-parameter.
    virtual void transactionVoidCompleted(const vplatform::Value& result) = 0;

    // VureDudu: the gateway asks for a voice referral to the phone number; the PIN pad waits until
    // the app answers with Vendamo::phoneReferralWithAuthcode (YES and the code the issuer gave, or
    // NO). The answer may be given from any thread, later.
    virtual void voiceReferralWithphone(bool referral, const std::string& phone) = 0;

    // A progress or prompt text for the merchant's screen (state texts, PIN-pad steps, reader
    // reminders). VureDudu's "Checking Device" and "Updating Device" come at once, inside
    // connectDeviceConfigerror; Pavora's first prompt of a sale inside processSaleWithError when it is
    // called on the main queue. Answer: nothing.
    virtual void transactionMessageUpdate(const std::string& message) = 0;

    // Optional. The reader or PIN pad went away (all three gateways). Answer: nothing; connect again.
    virtual void devicedisattached() { optionalCallLeftOut(); }
    // Optional. Declared for a device that arrived; no driver sends it.
    virtual void deviceattached() { optionalCallLeftOut(); }
    // Optional, Draviton. The card offers several EMV applications, by name in the card's order; the
    // card waits until the app answers with Vendamo::applicationSelected(index). Left out, the first
    // application is chosen for the app.
    virtual void EMVApplicationList(const vplatform::Value& applications) { optionalCallLeftOut(); }
    // Optional, Draviton and VureDudu. The cardholder must sign; the transaction waits until the app
    // answers with Vendamo::signatureCapturedWithImag(accepted, image). Left out, the Draviton sale
    // goes on without a signature and the VureDudu driver declines the signature.
    virtual void captureSignature() { optionalCallLeftOut(); }
    // Optional, all gateways. A sale or authorisation that an earlier run of the app left in flight
    // (the process ended between its request and its outcome) may have charged the card, and nothing
    // the gateway offers can find or undo it: its request left, and no answer came. Comes once per such
    // sale, after the start-up that found it, with what is known: "Gateway", "Transtype", "Amount"
    // (minor units, as the app gave it), "Date" (when it began), "Reference" (the gateway's, or the
    // client id the request carried, when there is one) and "Why". A mark the start cannot read as it was
    // written (a damaged file) comes too, with those keys it holds as they should be and a "Why" saying what
    // could not be read. The same is logged as a warning.
    // Answer: nothing; the merchant looks the charge up with the gateway. docs/api.md says what each
    // gateway settles on its own.
    virtual void transactionInDoubt(const vplatform::Value& details) { optionalCallLeftOut(); }
    // Optional, all gateways. A list file the SDK keeps in the app data folder (docs/settings.md: the
    // records for the maker's server with the operations in flight, or Pavora's captures) could not be
    // read, and was moved aside under a name of its own; the SDK goes on without what it held. It may
    // hold operations in flight and records the maker's server never had: a person should look at it.
    // Comes once per file set aside, with "File" (where it was), "MovedTo" (where it is now) and "Why"
    // (what is wrong with it). The same is logged as an error. Answer: nothing.
    virtual void fileSetAside(const vplatform::Value& details) { optionalCallLeftOut(); }

    // Whether the delegate takes an optional call, asked with the selector texts above before the
    // call is made. By default true: the call is made, and a body left as the default declines it.
    virtual bool respondsTo(std::string_view selector) const { return true; }

    // Runs `call` (one optional call on this delegate) and tells whether the app took it: false when
    // the body that ran was a default one.
    static bool takesOptionalCall(const std::function<void()>& call);

  protected:
    // What the default bodies of the optional calls do.
    static void optionalCallLeftOut();
};

}  // namespace vendamo
