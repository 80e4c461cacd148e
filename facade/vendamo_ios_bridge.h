#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "facade/vendamo.h"
#include "facade/vendamo_delegate.h"
#include "libinfo/vendamo_export.h"
#include "platform/core/error.h"
#include "platform/core/value.h"
#include "platform/js/js_engine.h"

namespace vendamo {

// The operations a hybrid app's scripts may call; each takes text and returns nothing.
class VENDAMO_EXPORT TestJSExport {
  public:
    virtual ~TestJSExport() = default;

    virtual void initframework(const std::string& token) = 0;
    virtual void processsale(const std::string& json) = 0;
    virtual void processauthorize(const std::string& json) = 0;
    virtual void processcapture(const std::string& json) = 0;
    virtual void processreturn(const std::string& json) = 0;
    virtual void processvoid(const std::string& json) = 0;
    virtual void phonereferral(const std::string& json) = 0;
    virtual void confirmcardinforesult(const std::string& json) = 0;
    virtual void getpinpads() = 0;
    virtual void selectpinpad(const std::string& name) = 0;
    virtual void connectpinpad() = 0;
    virtual void tmsupdate() = 0;
};

// Lets a page script drive a Vendamo: the TestJSExport operations become functions of the engine,
// and every VendamoDelegate call becomes a call of the page's global function of the matching "On"
// name, with JSON texts. A page that defines no such function is skipped; one that throws is logged
// by name only (its arguments may carry a result) and the bridge goes on.
//
// The bridge owns its facade and is its delegate. The facade is handed a forwarder that holds the
// bridge weakly, so the two do not keep each other alive for ever.
//
// A refused request or connection is sent to the page's function of that operation as {"ERROR":
// "code"}, since the page waits for it.
//
// Script calls run on the calling thread. Page calls come from delegate calls, on the main queue, or
// from a refusal, on the script's thread before its call returns. The engine serialises entries.
class VENDAMO_EXPORT VendamoiOSBridge : public TestJSExport,
                                        public VendamoDelegate,
                                        public std::enable_shared_from_this<VendamoiOSBridge> {
  public:
    // The device every connection request names.
    static constexpr const char* kDeviceName = "R620";

    static std::shared_ptr<VendamoiOSBridge> initwith(std::shared_ptr<vplatform::JsEngine> context);

    // Exposes the exported operations as objectName.<operation> (global functions when the name is
    // empty); the name is the host's choice.
    std::optional<vplatform::Error> exposeAs(std::string_view objectName);

    // ---- TestJSExport ----------------------------------------------------------------------------
    void initframework(const std::string& token) override;
    void processsale(const std::string& json) override;
    void processauthorize(const std::string& json) override;
    void processcapture(const std::string& json) override;
    void processreturn(const std::string& json) override;
    void processvoid(const std::string&) override {}
    void phonereferral(const std::string& json) override;
    void confirmcardinforesult(const std::string&) override {}
    void getpinpads() override;
    void selectpinpad(const std::string&) override {}
    void connectpinpad() override;
    void tmsupdate() override {}

    // ---- VendamoDelegate -------------------------------------------------------------------------
    void initialisCompletedWithError(bool success, const std::optional<vplatform::Error>& error) override;
    void deviceconnectionComplete(const std::optional<vplatform::Error>& error) override;
    void transactionSaleCompleted(const vplatform::Value& result) override;
    void transAuthorizationCompleted(const vplatform::Value& result) override;
    void transactionReturnCompleted(const vplatform::Value& result) override;
    void transactionCaptureCompleted(const vplatform::Value& result) override;
    void transactionVoidCompleted(const vplatform::Value&) override {}
    void voiceReferralWithphone(bool referral, const std::string& phone) override;
    void transactionMessageUpdate(const std::string& message) override;
    // No optional operation is implemented: a page cannot capture a signature, so the drivers
    // decline a signature request at once instead of waiting for an answer that never comes.
    bool respondsTo(std::string_view) const override { return false; }

    // ---- Texts (no state; exposed for their tables) ----------------------------------------------
    static std::string startupResultText(bool ready, const std::optional<vplatform::Error>& error);
    // {"ERROR":"code"} for an error with a non-zero code, else the empty text.
    static std::string deviceResultText(const std::optional<vplatform::Error>& error);
    static std::string pinPadListText(const std::vector<std::string>& names);
    static std::string resultText(const vplatform::Value& result);

    std::shared_ptr<Vendamo> ktsTrans() const;
    const std::shared_ptr<vplatform::JsEngine>& mContenxt() const { return mContenxt_; }

    explicit VendamoiOSBridge(std::shared_ptr<vplatform::JsEngine> context);  // use initwith

  private:
    using FacadeOperation = void (Vendamo::*)(const vplatform::Value&, std::optional<vplatform::Error>*);
    void runRequest(const std::string& json, FacadeOperation operation, const char* resultFunction);
    // The page's global function of that name with text arguments; skipped when the page has none.
    void callPage(const char* name, const std::vector<std::string>& arguments);

    std::shared_ptr<vplatform::JsEngine> mContenxt_;
    mutable std::mutex mutex_;  // scripts may call from several threads
    std::shared_ptr<Vendamo> ktsTrans_;
    std::shared_ptr<VendamoDelegate> forwarder_;
};

}  // namespace vendamo
