#pragma once

#include <QString>

struct Book;

// A stable key for a book's content in the assistant's request context:
// SHA-1 (40 lower-case hex digits) of title, author, format, file path and
// each further file path, joined by "|".
class BookContentKey
{
public:
    static QString contentKeyFor(const Book &book);
};
