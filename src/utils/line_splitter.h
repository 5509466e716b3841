#pragma once

#include <QByteArray>
#include <QString>
#include <QStringDecoder>
#include <QStringList>

#include <utility>

// Splits a UTF-8 byte stream that arrives in chunks into lines at "\n",
// "\r\n" or "\r", wherever the chunk boundaries fall (a "\r" at the end of
// one chunk and a "\n" at the start of the next are one line end, and a
// character split between chunks is decoded whole). Malformed UTF-8 makes
// hasError() true: the lines before it still come out, none after it.
class LineSplitter
{
public:
    LineSplitter();

    // The lines completed by this chunk, without their line ends.
    QStringList feed(const QByteArray &chunk);
    // The text after the last line end, when there is any: the last line of
    // a body that does not end with a line end.
    QStringList finish();

    bool hasError() const { return m_error; }

private:
    QStringList split(const QString &text);

    // A UTF-8 decoder that also tells whether it holds the first bytes of a
    // character that has not arrived yet.
    class Utf8Decoder : public QStringDecoder
    {
    public:
        Utf8Decoder()
            : QStringDecoder(QStringDecoder::Utf8)
        {
        }
        bool hasIncompleteCharacter() const { return state.remainingChars != 0; }
    };

    Utf8Decoder m_decoder;
    QString m_pending;
    bool m_skipNextNewline = false;
    bool m_error = false;
};
