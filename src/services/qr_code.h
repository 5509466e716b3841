#pragma once

#include <QByteArray>
#include <QColor>
#include <QRectF>
#include <QString>

#include <vector>

class QPainter;

// A QR code symbol made with libqrencode: byte mode, the smallest version that
// holds the text at the chosen error-correction level.
class QrCode
{
public:
    enum class ErrorCorrection { low, medium, quartile, high };

    // An empty (invalid) symbol when the text does not fit or encoding fails.
    static QrCode encode(const QString &text, ErrorCorrection level = ErrorCorrection::low);

    bool isValid() const { return m_size > 0; }
    int size() const { return m_size; } // modules per side, without quiet zone
    int version() const { return m_version; }
    bool isDark(int x, int y) const { return m_modules[std::size_t(y * m_size + x)]; }

    // Fills `target` with the background, then draws the modules in
    // `foreground` inside a quiet margin of `margin` (same units as target),
    // as square cells without gaps. Where the painter only scales and moves,
    // each cell is a whole number of device pixels, as many as fit, and the
    // code is centred in the space inside the margin.
    void paint(QPainter &painter, const QRectF &target, qreal margin, const QColor &foreground,
               const QColor &background) const;

private:
    int m_size = 0;
    int m_version = 0;
    std::vector<bool> m_modules;
};
