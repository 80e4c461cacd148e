#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/error.h"
#include "platform/runtime/serial_queue.h"
#include "tillora/services/soap/soap_records.h"

namespace vendamo {

// Receives the answers of the transaction-history queries, each with exactly one of result and
// error, never on the main thread.
class TransactionHistoryDelegate {
  public:
    using Error = std::optional<vplatform::Error>;
    virtual ~TransactionHistoryDelegate() = default;
    virtual void retrievedTransactionsError(std::optional<std::vector<SOAPTransaction>> transactions,
                                            Error error) = 0;
    virtual void retrievedTransactionStatisticsError(
        std::optional<std::vector<SOAPTransactionStatistics>> statistics, Error error) = 0;
    virtual void retrievedTransactionError(std::optional<SOAPExtendedTransaction> transaction,
                                           Error error) = 0;
};

// The client of the transaction-history SOAP service. Every exchange runs on its own serial queue;
// the service keeps the logged-on session in the "SoapSessionId" cookie of the process-wide store.
// LogOn is sent when the session may have lapsed (16 minutes and more since the last successful
// exchange), IsLoggedOn when it should be checked (14 or 15), and a "no" from IsLoggedOn logs on again
// at once. Credentials never reach a log.
class SOAPService : public std::enable_shared_from_this<SOAPService> {
  public:
    using Error = std::optional<vplatform::Error>;
    using Time = std::chrono::system_clock::time_point;

    SOAPService(std::string serviceURL, std::string soapUsername, std::string soapPassword,
                std::string webmisUsername, std::string webmisPassword);
    ~SOAPService();

    // SOAP-form dates; the answer goes to the delegate.
    void getTransactionsFromDateToDateDelegate(std::string from, std::string to,
                                               std::shared_ptr<TransactionHistoryDelegate> delegate);
    void getTransactionsStatisticsFromDateToDateDelegate(
        std::string from, std::string to, std::shared_ptr<TransactionHistoryDelegate> delegate);
    void getTransactionTransactionDateWithGuidDelegate(std::string date, std::string guid,
                                                       std::shared_ptr<TransactionHistoryDelegate> delegate);

    const std::string& serviceURL() const { return serviceURL_; }

    // --- on the client's queue ---
    bool login(Error* error);
    bool carryOutLogin(Error* error);
    bool carryOutIsLoggedOn(Error* error);
    std::optional<std::string> carryOutRequestError(const std::string& envelope, Error* error);
    bool isSessionExpired() const;
    bool shouldCheckWhetherToLogOn() const;
    void parseXML(const std::string& reply);

  private:
    template <typename Result>
    void runQuery(const std::string& message,
                  std::optional<Result> (*parser)(const std::optional<std::string>&),
                  std::function<void(std::optional<Result>, Error)> answer);
    long sessionAgeMinutes() const;

    std::shared_ptr<vplatform::SerialQueue> soapQueue_;
    const std::string serviceURL_;
    const std::string soapUsername_;
    const std::string soapPassword_;
    const std::string webmisUsername_;
    const std::string webmisPassword_;
    std::optional<Time> lastActivity_;
    std::optional<std::string> soapResponseValue_;
    std::optional<std::string> soapErrorCodeValue_;
};

// The app's front of the transaction history: the process-wide client built from the configuration.
class SOAPTransactionHistory {
  public:
    // Built on first use; raises when the library is not started, when history is not configured
    // ("Transaction history not supported") or the active mode lacks WebMIS credentials ("WebMIS
    // Username or/and Password not set"), and then stays absent.
    static std::shared_ptr<SOAPTransactionHistory> sharedInstance();
    // Drops the client and, when there was one, every "SoapSessionId" cookie.
    static void dispose();

    SOAPTransactionHistory();

    // SDK-form dates, checked on the caller's thread (NSInvalidArgumentException); the answer comes later.
    void getTransactionsFromDateToDateDelegate(const std::optional<std::string>& from,
                                               const std::optional<std::string>& to,
                                               std::shared_ptr<TransactionHistoryDelegate> delegate);
    void getTransactionsStatisticsFromDateToDateDelegate(
        const std::optional<std::string>& from, const std::optional<std::string>& to,
        std::shared_ptr<TransactionHistoryDelegate> delegate);
    void getTransactionTransactionDateWithGuidDelegate(const std::optional<std::string>& transactionDate,
                                                       const std::optional<std::string>& guid,
                                                       std::shared_ptr<TransactionHistoryDelegate> delegate);

    const std::shared_ptr<SOAPService>& soapService() const { return soapService_; }

  private:
    std::shared_ptr<SOAPService> soapService_;
};

}  // namespace vendamo
