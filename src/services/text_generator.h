#pragma once

#include <QString>

#include <qcoro/qcorotask.h>

#include <optional>

// Answers a prompt with one text, or none (the user's own model).
class TextGenerator
{
public:
    virtual ~TextGenerator() = default;

    virtual QCoro::Task<std::optional<QString>> generateText(QString prompt) = 0;
};
