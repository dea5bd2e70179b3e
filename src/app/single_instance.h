#pragma once

#include <QLocalServer>
#include <QLockFile>
#include <QObject>
#include <QString>

#include <chrono>

namespace tavlin
{

// One running copy per user. The first start holds a lock file in the settings folder and
// listens on a local socket named after that folder; a later start finds the lock held, asks
// the running copy over the socket to bring its window to the front, and leaves.
//
// A lock left by a copy that crashed is taken over: the lock file names its process, and a
// lock whose process is gone counts as stale.
class SingleInstance : public QObject
{
    Q_OBJECT
public:
    enum class Claim {
        Primary,     // this process is the running copy
        HandedOver,  // another copy runs and was asked to come to the front
        Unreachable, // another copy holds the lock but did not answer
    };

    // The request a second start sends, and the running copy's answer.
    static constexpr char kActivateRequest[] = "activate\n";
    static constexpr char kActivateReply[] = "ok\n";

    explicit SingleInstance(QString settingsFolder, QObject *parent = nullptr);
    ~SingleInstance() override;

    // Takes the lock, or contacts the copy that holds it. Blocks for at most `patience` while
    // the other copy is still starting or busy; writes nothing unless it becomes Primary.
    Claim claim(std::chrono::milliseconds patience = std::chrono::milliseconds(5000));

    // The local socket name for a settings folder: one per user and folder.
    static QString serverName(const QString &settingsFolder);
    static QString lockFilePath(const QString &settingsFolder);

Q_SIGNALS:
    // A second start asked this copy to bring its window to the front.
    void activationRequested();

private:
    bool askRunningCopyToActivate(std::chrono::milliseconds wait);
    void listen();
    void serve();

    QString m_folder;
    QLockFile m_lock;
    QLocalServer m_server;
};

} // namespace tavlin
