/*
 * Starts a speech-dispatcher from a copied configuration, with its home, socket, logs and runtime
 * folder all inside one temporary folder. The constructor works in steps, and the first that fails
 * sets m_error and returns with m_running still false. Only once the server's socket exists is
 * SPEECHD_ADDRESS changed for this process, so speech clients must connect after construction. The
 * destructor puts the variable back and ends the server.
 */
#include "support/private_speech_dispatcher.h"

#include "support/test_wait.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QTest>

namespace {

// Copies a folder and its subfolders by calling itself for each one. It stops at the first failure
// and leaves what was copied so far; hidden files are not listed, so they are not copied.
bool copyTree(const QString &from, const QString &to)
{
    QDir source(from);
    if (!source.exists() || !QDir().mkpath(to))
        return false;
    for (const QFileInfo &entry :
         source.entryInfoList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot)) {
        const QString target = to + u'/' + entry.fileName();
        if (entry.isDir() ? !copyTree(entry.absoluteFilePath(), target)
                          : !QFile::copy(entry.absoluteFilePath(), target))
            return false;
    }
    return true;
}

// A write that takes fewer bytes than given counts as a failure, like a file that does not open.
bool writeText(const QString &path, const QByteArray &text)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(text) == text.size();
}

} // namespace

PrivateSpeechDispatcher::PrivateSpeechDispatcher()
{
    const QString program = QStandardPaths::findExecutable(QStringLiteral("speech-dispatcher"));
    if (program.isEmpty()) {
        m_error = QStringLiteral("speech-dispatcher is not installed");
        return;
    }
    const QString conf = m_dir.filePath(QStringLiteral("conf"));
    const QString home = m_dir.filePath(QStringLiteral("home"));
    if (!m_dir.isValid() || !copyTree(QStringLiteral("/etc/speech-dispatcher"), conf)
        || !QDir().mkpath(home) || !QDir().mkpath(m_dir.filePath(QStringLiteral("log")))) {
        m_error = QStringLiteral("speech-dispatcher's configuration could not be copied");
        return;
    }
    // ALSA output into a file: the default device becomes a WAV writer in
    // front of the null device.
    QFile config(conf + QStringLiteral("/speechd.conf"));
    QByteArray text;
    if (config.open(QIODevice::ReadOnly))
        text = config.readAll();
    config.close();
    // Added after the copied settings; the leading newline keeps it off the last line should that
    // one have no line end.
    text += "\nAudioOutputMethod \"alsa\"\n";
    const QByteArray asound = "pcm.!default {\n  type file\n  slave.pcm \"null\"\n  file \""
        + audioFile().toUtf8() + "\"\n  format \"wav\"\n}\n";
    if (!writeText(config.fileName(), text)
        || !writeText(home + QStringLiteral("/.asoundrc"), asound)) {
        m_error = QStringLiteral("speech-dispatcher's configuration could not be written");
        return;
    }
    const QString socket = m_dir.filePath(QStringLiteral("speechd.sock"));
    // speech-dispatcher keeps its pid file in the runtime folder and refuses
    // to start beside another one there: tests that run at the same time each
    // need their own.
    const QString runtime = m_dir.filePath(QStringLiteral("run"));
    if (!QDir().mkpath(runtime)
        || !QFile::setPermissions(
            runtime, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner)) {
        m_error = QStringLiteral("speech-dispatcher's runtime folder could not be made");
        return;
    }
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // ALSA looks for .asoundrc in HOME, so this is what makes the server use the WAV device
    // written above.
    environment.insert(QStringLiteral("HOME"), home);
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
    environment.remove(QStringLiteral("SPEECHD_ADDRESS"));
    m_process.setProcessEnvironment(environment);
    // Puts error output in the same stream, so the readAll() in the error text below has it too.
    m_process.setProcessChannelMode(QProcess::MergedChannels);
    // Single mode stays in the foreground, so it is our child to end.
    m_process.start(program,
                    {QStringLiteral("-s"), QStringLiteral("-C"), conf, QStringLiteral("-c"),
                     QStringLiteral("unix_socket"), QStringLiteral("-S"), socket,
                     QStringLiteral("-t"), QStringLiteral("0"), QStringLiteral("-L"),
                     m_dir.filePath(QStringLiteral("log"))});
    // A started process is not listening yet; the socket file appearing is taken as the sign that
    // it is.
    if (!m_process.waitForStarted(TestWait::kLimitMs)
        || !QTest::qWaitFor([&] { return QFileInfo::exists(socket); }, TestWait::kLimitMs)) {
        m_error = QStringLiteral("speech-dispatcher did not start: ")
            + QString::fromLocal8Bit(m_process.readAll());
        return;
    }
    // Kept apart from the value, because qgetenv gives an empty array both for an unset variable
    // and for an empty one.
    m_hadAddress = qEnvironmentVariableIsSet("SPEECHD_ADDRESS");
    m_previousAddress = qgetenv("SPEECHD_ADDRESS");
    qputenv("SPEECHD_ADDRESS", "unix_socket:" + socket.toLocal8Bit());
    // Set last: the destructor restores the variable only when this is true, that is, only when it
    // was replaced.
    m_running = true;
}

PrivateSpeechDispatcher::~PrivateSpeechDispatcher()
{
    if (m_running) {
        if (m_hadAddress)
            qputenv("SPEECHD_ADDRESS", m_previousAddress);
        else
            qunsetenv("SPEECHD_ADDRESS");
    }
    // Does not depend on m_running, since a server that started but never made its socket has to
    // be ended too. It gets three seconds to end by itself before it is killed.
    if (m_process.state() != QProcess::NotRunning) {
        m_process.terminate();
        if (!m_process.waitForFinished(3000)) {
            m_process.kill();
            m_process.waitForFinished(3000);
        }
    }
}

QString PrivateSpeechDispatcher::audioFile() const
{
    return m_dir.filePath(QStringLiteral("speech.wav"));
}

qint64 PrivateSpeechDispatcher::audioBytes() const
{
    // A new QFileInfo each time reads the current size instead of a cached one; it is 0 while the
    // file does not exist.
    return QFileInfo(audioFile()).size();
}
