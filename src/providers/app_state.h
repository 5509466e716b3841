#pragma once

#include "models/app_tab.h"

#include <QObject>
#include <QString>

// Small shared state holders that let screens of different areas coordinate
// without knowing each other: the selected main tab, the search commands of
// the shelf and the notes tab, and the refresh signals.

// The selected main tab: 0 Home, 1 Library, 2 Notes, 3 Settings.
class AppTabIndexNotifier : public QObject
{
    Q_OBJECT
public:
    static constexpr int kHome = AppTab::kHome;
    static constexpr int kLibrary = AppTab::kLibrary;
    static constexpr int kNotes = AppTab::kNotes;
    static constexpr int kSettings = AppTab::kSettings;

    using QObject::QObject;

    int value() const { return m_index; }
    // Clamps into 0..3; emits changed only when the index really changes.
    void setIndex(int index);

signals:
    void changed(int index);

private:
    int m_index = kHome;
};

// A search issued to a screen. Every issue gets a new serial, so the same
// query issued twice is seen as two commands.
struct SearchCommand
{
    QString query;
    qint64 serial = 0;
};

class SearchCommandNotifier : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;

    SearchCommand value() const { return m_command; }
    void issue(const QString &query);

signals:
    void changed(const SearchCommand &command);

private:
    SearchCommand m_command;
};

// An integer that only ever grows by one; watchers reload when it differs
// from the last value they saw.
class RefreshSignal : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;

    int value() const { return m_value; }
    void notifyChanged();

signals:
    void changed(int value);

private:
    int m_value = 0;
};

// Named holders, so a signature says which signal it wants.
class BooksRefreshNotifier : public RefreshSignal
{
    Q_OBJECT
public:
    using RefreshSignal::RefreshSignal;
};

class NotesRefreshNotifier : public RefreshSignal
{
    Q_OBJECT
public:
    using RefreshSignal::RefreshSignal;
};

class AssistantHomeRefreshNotifier : public RefreshSignal
{
    Q_OBJECT
public:
    using RefreshSignal::RefreshSignal;
};

// Remembers the last value of a signal or the last serial of a command that a
// screen has acted on; `takeIfNew` tells whether a new value needs a reload.
class SeenValue
{
public:
    explicit SeenValue(qint64 initial) : m_seen(initial) {}
    bool takeIfNew(qint64 value)
    {
        if (value == m_seen)
            return false;
        m_seen = value;
        return true;
    }

private:
    qint64 m_seen;
};
