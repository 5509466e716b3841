#pragma once

#include <QList>

#include <cmath>
#include <concepts>
#include <limits>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

// Fields of the chapter model that almost every block and run leaves unset.
// An open book keeps every chapter, hundreds of thousands of paragraphs and
// runs in a web novel of short paragraphs, and a std::optional<QString> or
// an empty QList takes 24 to 32 bytes in each of them. These take 8: a
// pointer to the value where one is set (copied with it), or for a double the
// value itself with NaN standing for none.
//
// They read and compare as std::optional<T> and QList<T> do and convert to
// them, so callers use them as they would those.

template<typename T> class CompactOptional
{
public:
    using value_type = T;

    CompactOptional() = default;
    CompactOptional(std::nullopt_t) { }
    CompactOptional(const T &value)
        : m_value(std::make_unique<T>(value))
    {
    }
    CompactOptional(T &&value)
        : m_value(std::make_unique<T>(std::move(value)))
    {
    }
    CompactOptional(const std::optional<T> &value)
        : m_value(value ? std::make_unique<T>(*value) : nullptr)
    {
    }
    CompactOptional(std::optional<T> &&value)
        : m_value(value ? std::make_unique<T>(std::move(*value)) : nullptr)
    {
    }
    CompactOptional(const CompactOptional &other)
        : m_value(other.m_value ? std::make_unique<T>(*other.m_value) : nullptr)
    {
    }
    CompactOptional(CompactOptional &&other) noexcept = default;
    CompactOptional &operator=(const CompactOptional &other)
    {
        if (this != &other)
            m_value = other.m_value ? std::make_unique<T>(*other.m_value) : nullptr;
        return *this;
    }
    CompactOptional &operator=(CompactOptional &&other) noexcept = default;
    ~CompactOptional() = default;

    bool has_value() const { return bool(m_value); }
    explicit operator bool() const { return has_value(); }
    const T &operator*() const { return *m_value; }
    T &operator*() { return *m_value; }
    const T *operator->() const { return m_value.get(); }
    T *operator->() { return m_value.get(); }
    const T &value() const
    {
        if (!m_value)
            throw std::bad_optional_access();
        return *m_value;
    }
    template<typename U> T value_or(U &&fallback) const
    {
        return m_value ? *m_value : T(std::forward<U>(fallback));
    }
    void reset() { m_value.reset(); }
    template<typename... Args> T &emplace(Args &&...args)
    {
        m_value = std::make_unique<T>(std::forward<Args>(args)...);
        return *m_value;
    }

    operator std::optional<T>() const
    {
        return m_value ? std::optional<T>(*m_value) : std::nullopt;
    }

    friend bool operator==(const CompactOptional &a, const CompactOptional &b)
    {
        return a.has_value() == b.has_value() && (!a.has_value() || *a == *b);
    }
    friend bool operator==(const CompactOptional &a, const std::optional<T> &b)
    {
        return a.has_value() == b.has_value() && (!a.has_value() || *a == *b);
    }
    friend bool operator==(const CompactOptional &a, std::nullopt_t) { return !a.has_value(); }
    // A set value equal to `b`, as std::optional compares with a value.
    template<typename U>
    requires(
        !std::same_as<
            std::remove_cvref_t<U>,
            CompactOptional> && !std::same_as<std::remove_cvref_t<U>, std::optional<T>> && !std::same_as<std::remove_cvref_t<U>, std::nullopt_t>) friend bool
    operator==(const CompactOptional &a, const U &b)
    {
        return a.has_value() && *a == b;
    }

private:
    std::unique_ptr<T> m_value;
};

// A double is kept in place: NaN is none. Setting NaN therefore clears it;
// the parser never keeps a NaN (it reads only finite numbers).
template<> class CompactOptional<double>
{
public:
    using value_type = double;

    CompactOptional() = default;
    CompactOptional(std::nullopt_t) { }
    CompactOptional(double value)
        : m_value(value)
    {
    }
    CompactOptional(const std::optional<double> &value)
        : m_value(value.value_or(kNone))
    {
    }

    bool has_value() const { return !std::isnan(m_value); }
    explicit operator bool() const { return has_value(); }
    // The stored value; read it only when set, as with std::optional.
    const double &operator*() const { return m_value; }
    double value() const
    {
        if (!has_value())
            throw std::bad_optional_access();
        return m_value;
    }
    double value_or(double fallback) const { return has_value() ? m_value : fallback; }
    void reset() { m_value = kNone; }

    operator std::optional<double>() const
    {
        return has_value() ? std::optional<double>(m_value) : std::nullopt;
    }

    friend bool operator==(const CompactOptional &a, const CompactOptional &b)
    {
        return a.has_value() == b.has_value() && (!a.has_value() || a.m_value == b.m_value);
    }
    friend bool operator==(const CompactOptional &a, const std::optional<double> &b)
    {
        return a == CompactOptional(b);
    }
    friend bool operator==(const CompactOptional &a, std::nullopt_t) { return !a.has_value(); }
    friend bool operator==(const CompactOptional &a, double b)
    {
        return a.has_value() && a.m_value == b;
    }

private:
    static constexpr double kNone = std::numeric_limits<double>::quiet_NaN();
    double m_value = kNone;
};

// A list that is nearly always empty: no room at all while it is.
template<typename T> class CompactList
{
public:
    CompactList() = default;
    CompactList(QList<T> list) { *this = std::move(list); }
    CompactList(const CompactList &other)
        : m_list(other.m_list ? std::make_unique<QList<T>>(*other.m_list) : nullptr)
    {
    }
    CompactList(CompactList &&other) noexcept = default;
    CompactList &operator=(const CompactList &other)
    {
        if (this != &other)
            m_list = other.m_list ? std::make_unique<QList<T>>(*other.m_list) : nullptr;
        return *this;
    }
    CompactList &operator=(CompactList &&other) noexcept = default;
    CompactList &operator=(QList<T> list)
    {
        m_list = list.isEmpty() ? nullptr : std::make_unique<QList<T>>(std::move(list));
        return *this;
    }
    ~CompactList() = default;

    const QList<T> &list() const { return m_list ? *m_list : empty(); }
    operator const QList<T> &() const { return list(); }

    bool isEmpty() const { return !m_list; }
    qsizetype size() const { return m_list ? m_list->size() : 0; }
    const T &at(qsizetype i) const { return m_list->at(i); }
    const T &first() const { return m_list->first(); }
    const T &last() const { return m_list->last(); }
    typename QList<T>::const_iterator begin() const { return list().begin(); }
    typename QList<T>::const_iterator end() const { return list().end(); }
    void append(const T &value)
    {
        if (!m_list)
            m_list = std::make_unique<QList<T>>();
        m_list->append(value);
    }
    void clear() { m_list.reset(); }

    friend bool operator==(const CompactList &a, const CompactList &b)
    {
        return a.list() == b.list();
    }
    friend bool operator==(const CompactList &a, const QList<T> &b) { return a.list() == b; }

private:
    static const QList<T> &empty()
    {
        static const QList<T> none;
        return none;
    }
    std::unique_ptr<QList<T>> m_list; // none while empty
};
