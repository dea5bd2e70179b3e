// The sign-in token in the platform's credential store through QtKeychain: the Keychain on
// macOS, the Secret Service (GNOME Keyring, KWallet) on Linux.
//
// Every request has a timeout: without a desktop bus every request fails at once, but a
// keyring that waits for an unlock prompt nobody can answer may never reply. When the store
// fails or does not answer, the token is kept in memory for the rest of the run and one debug
// line says so. QtKeychain's own fallback (a plain settings file) is never used.

#include "services/credential_store.h"

#include <QCoro/QCoroSignal>
#include <QLoggingCategory>
#include <QPointer>

#include <qt6keychain/keychain.h>

#include <memory>
#include <utility>

Q_LOGGING_CATEGORY(lcCredentials, "tavlin.credentials")

namespace tavlin
{
namespace
{

// The one entry that holds the sign-in token.
const QString kService = QStringLiteral("tavlin-workspaces");
const QString kKey = QStringLiteral("sync-token");

struct JobResult {
    bool answered = false;
    QKeychain::Error error = QKeychain::NoError;
    QString errorText;
    QString text;
};

// Shared with running requests, so that a request still in flight when the store is destroyed
// finds its state alive.
struct StoreState {
    std::chrono::milliseconds timeout;
    bool memoryOnly = false;
    std::optional<QString> memoryToken;

    void fallBackToMemory(const char *operation, const JobResult &result)
    {
        if (memoryOnly)
            return;
        memoryOnly = true;
        const QString why = result.answered ? result.errorText : QStringLiteral("no answer");
        qCInfo(lcCredentials).noquote()
            << QStringLiteral("[Credentials] No credential store available (%1: %2); the sign-in "
                              "token is kept in memory for this run")
                   .arg(QLatin1String(operation), why);
    }
};

// Starts the job and waits for it, at most the store's timeout. The job deletes itself when it
// finishes, also when that happens after the timeout.
QCoro::Task<JobResult> runJob(QKeychain::Job *job, std::chrono::milliseconds timeout)
{
    auto result = std::make_shared<JobResult>();
    job->setAutoDelete(true);
    job->setInsecureFallback(false);
    job->setKey(kKey);
    QObject::connect(job, &QKeychain::Job::finished, job, [result](QKeychain::Job *done) {
        result->answered = true;
        result->error = done->error();
        result->errorText = done->errorString();
        if (auto *read = qobject_cast<QKeychain::ReadPasswordJob *>(done))
            result->text = read->textData();
    });
    auto finished = qCoro(job, &QKeychain::Job::finished, timeout);
    job->start();
    co_await std::move(finished);
    JobResult copy = *result;
    co_return copy;
}

bool storeIsAbsent(const JobResult &result)
{
    if (!result.answered)
        return true;
    switch (result.error) {
    case QKeychain::NoError:
    case QKeychain::EntryNotFound:
        return false;
    default:
        return true;
    }
}

QCoro::Task<std::optional<QString>> readFrom(std::shared_ptr<StoreState> state)
{
    if (!state->memoryOnly) {
        const JobResult result =
            co_await runJob(new QKeychain::ReadPasswordJob(kService), state->timeout);
        if (!storeIsAbsent(result)) {
            if (result.error == QKeychain::EntryNotFound)
                co_return std::nullopt;
            co_return result.text;
        }
        state->fallBackToMemory("read", result);
    }
    // A copy: g++ 12 moves from an lvalue named in co_return, even one that is not a local.
    std::optional<QString> token = state->memoryToken;
    co_return token;
}

QCoro::Task<void> writeTo(std::shared_ptr<StoreState> state, QString token)
{
    if (!state->memoryOnly) {
        auto *job = new QKeychain::WritePasswordJob(kService);
        job->setTextData(token);
        const JobResult result = co_await runJob(job, state->timeout);
        if (!storeIsAbsent(result))
            co_return;
        state->fallBackToMemory("write", result);
    }
    state->memoryToken = std::move(token);
}

QCoro::Task<void> deleteFrom(std::shared_ptr<StoreState> state)
{
    if (!state->memoryOnly) {
        const JobResult result =
            co_await runJob(new QKeychain::DeletePasswordJob(kService), state->timeout);
        if (!storeIsAbsent(result))
            co_return;
        state->fallBackToMemory("delete", result);
    }
    state->memoryToken.reset();
}

class PlatformCredentialStore final : public CredentialStore
{
public:
    explicit PlatformCredentialStore(std::chrono::milliseconds timeout)
        : m_state(std::make_shared<StoreState>())
    {
        m_state->timeout = timeout;
    }

    QCoro::Task<std::optional<QString>> readToken() override { return readFrom(m_state); }
    QCoro::Task<void> writeToken(QString token) override
    {
        return writeTo(m_state, std::move(token));
    }
    QCoro::Task<void> deleteToken() override { return deleteFrom(m_state); }

private:
    std::shared_ptr<StoreState> m_state;
};

} // namespace

std::unique_ptr<CredentialStore> createPlatformCredentialStore(std::chrono::milliseconds timeout)
{
    return std::make_unique<PlatformCredentialStore>(timeout);
}

} // namespace tavlin
