/*
 * Fixes which Qt network errors make a transfer give up and which allow another attempt, as
 * decided by isNonRetryableNetworkError(). The first table passes error codes straight to the
 * function. The second serves real HTTP statuses from a local test server and classifies whatever
 * error Qt derives from them. The two must agree: a changed expectation for an error code usually
 * needs the same change for the statuses that Qt maps to it.
 */
#include "service/NetworkErrors.h"

#include "support/TestUpdateServer.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>

#include <gtest/gtest.h>

namespace {

// An error code and its expected class; true means that the transfer ends without another attempt.
struct ErrorRow
{
    const char *name;
    QNetworkReply::NetworkError error;
    bool nonRetryable;
};

class NonRetryableNetworkError : public testing::TestWithParam<ErrorRow>
{
};

TEST_P(NonRetryableNetworkError, Classifies)
{
    EXPECT_EQ(UpdateCore::isNonRetryableNetworkError(GetParam().error), GetParam().nonRetryable);
}

// Lost connections, timeouts and server errors stay retryable, while cancellation, TLS failure,
// redirect faults and demands for authentication do not. Content errors end the transfer except
// for conflict and gone. The catch-all codes differ: UnknownContentError is final, but the unknown
// network, proxy and server errors are not.
INSTANTIATE_TEST_SUITE_P(
    Errors, NonRetryableNetworkError,
    testing::Values(
        ErrorRow{"NoError", QNetworkReply::NoError, false},
        ErrorRow{"ConnectionRefused", QNetworkReply::ConnectionRefusedError, false},
        ErrorRow{"RemoteHostClosed", QNetworkReply::RemoteHostClosedError, false},
        ErrorRow{"HostNotFound", QNetworkReply::HostNotFoundError, false},
        ErrorRow{"Timeout", QNetworkReply::TimeoutError, false},
        ErrorRow{"OperationCanceled", QNetworkReply::OperationCanceledError, true},
        ErrorRow{"SslHandshakeFailed", QNetworkReply::SslHandshakeFailedError, true},
        ErrorRow{"TemporaryNetworkFailure", QNetworkReply::TemporaryNetworkFailureError, false},
        ErrorRow{"NetworkSessionFailed", QNetworkReply::NetworkSessionFailedError, false},
        ErrorRow{"BackgroundRequestNotAllowed", QNetworkReply::BackgroundRequestNotAllowedError, true},
        ErrorRow{"TooManyRedirects", QNetworkReply::TooManyRedirectsError, true},
        ErrorRow{"InsecureRedirect", QNetworkReply::InsecureRedirectError, true},
        ErrorRow{"UnknownNetwork", QNetworkReply::UnknownNetworkError, false},
        ErrorRow{"ProxyConnectionRefused", QNetworkReply::ProxyConnectionRefusedError, false},
        ErrorRow{"ProxyTimeout", QNetworkReply::ProxyTimeoutError, false},
        ErrorRow{"ProxyAuthenticationRequired", QNetworkReply::ProxyAuthenticationRequiredError, true},
        ErrorRow{"UnknownProxy", QNetworkReply::UnknownProxyError, false},
        ErrorRow{"ContentAccessDenied", QNetworkReply::ContentAccessDenied, true},
        ErrorRow{"ContentOperationNotPermitted", QNetworkReply::ContentOperationNotPermittedError, true},
        ErrorRow{"ContentNotFound", QNetworkReply::ContentNotFoundError, true},
        ErrorRow{"AuthenticationRequired", QNetworkReply::AuthenticationRequiredError, true},
        ErrorRow{"ContentReSend", QNetworkReply::ContentReSendError, true},
        ErrorRow{"ContentConflict", QNetworkReply::ContentConflictError, false},
        ErrorRow{"ContentGone", QNetworkReply::ContentGoneError, false},
        ErrorRow{"UnknownContent", QNetworkReply::UnknownContentError, true},
        ErrorRow{"ProtocolUnknown", QNetworkReply::ProtocolUnknownError, false},
        ErrorRow{"ProtocolInvalidOperation", QNetworkReply::ProtocolInvalidOperationError, true},
        ErrorRow{"ProtocolFailure", QNetworkReply::ProtocolFailure, true},
        ErrorRow{"InternalServer", QNetworkReply::InternalServerError, false},
        ErrorRow{"OperationNotImplemented", QNetworkReply::OperationNotImplementedError, false},
        ErrorRow{"ServiceUnavailable", QNetworkReply::ServiceUnavailableError, false},
        ErrorRow{"UnknownServer", QNetworkReply::UnknownServerError, false}),
    [](const testing::TestParamInfo<ErrorRow> &info) { return std::string(info.param.name); });

// What a real HTTP answer becomes through Qt's status mapping: client errors end a transfer,
// conflicts, gone and server errors are worth another attempt.
struct StatusRow
{
    const char *name;
    int status;
    bool nonRetryable;
};

class HttpStatusThroughQt : public testing::TestWithParam<StatusRow>
{
};

// Runs one complete request for each row, so the result depends on Qt's own translation of the
// status and not on an assumed one.
TEST_P(HttpStatusThroughQt, EndsOrRetriesTheTransfer)
{
    // QCoreApplication keeps a reference to argc, so the variable is declared first and outlives
    // it.
    int argc = 0;
    // Needed for the event loop and the network classes. Only one application object may exist at
    // a time, so it is local to the test and is destroyed after the server and the manager
    // declared below it.
    QCoreApplication app(argc, nullptr);
    TestUpdateServer server;
    // Stops here when the server cannot start; otherwise the request would end in a connection
    // error that has nothing to do with the status.
    ASSERT_TRUE(server.start()) << server.errorText().toStdString();
    server.setRoute("/manifest.json", Response::status(GetParam().status, "page"));

    QNetworkAccessManager manager;
    QNetworkReply *reply = manager.get(QNetworkRequest(server.httpUrl(QStringLiteral("/manifest.json"))));
    QEventLoop loop;
    // Connecting after get() is early enough, because the reply finishes through the event loop,
    // which has not started yet.
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    loop.exec();

    // NoError is itself classified as retryable, so without this check a row such as 500 would
    // pass even if no error had been raised.
    ASSERT_NE(reply->error(), QNetworkReply::NoError);
    EXPECT_EQ(UpdateCore::isNonRetryableNetworkError(reply->error()), GetParam().nonRetryable)
        << "error " << reply->error();
    // The loop has returned, so no signal of the reply is being handled. If the assertion above
    // leaves early, the manager deletes the reply as its parent.
    delete reply;
}

// Statuses without a code of their own fall into Qt's general ones: 502 becomes UnknownServerError
// and is retried like 500 and 503. 400 arrives as ProtocolInvalidOperationError, which the first
// table lists as final.
INSTANTIATE_TEST_SUITE_P(
    Statuses, HttpStatusThroughQt,
    testing::Values(StatusRow{"BadRequest400", 400, true}, StatusRow{"Unauthorized401", 401, true},
                    StatusRow{"Forbidden403", 403, true}, StatusRow{"NotFound404", 404, true},
                    StatusRow{"MethodNotAllowed405", 405, true}, StatusRow{"Conflict409", 409, false},
                    StatusRow{"Gone410", 410, false}, StatusRow{"InternalError500", 500, false},
                    StatusRow{"BadGateway502", 502, false}, StatusRow{"Unavailable503", 503, false}),
    [](const testing::TestParamInfo<StatusRow> &info) { return std::string(info.param.name); });

} // namespace
