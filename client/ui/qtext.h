#pragma once
// Text conversion between the data-access layer (UTF-8 std::string) and Qt.

#include <QString>

#include <string>
#include <string_view>

namespace qlnb::ui {

inline QString toQ(std::string_view utf8)
{
    return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
}

inline std::string toStd(const QString &text)
{
    return text.toStdString();
}

/// The text of a line edit or label without blanks at either end, as UTF-8.
inline std::string trimmedStd(const QString &text)
{
    return text.trimmed().toStdString();
}

} // namespace qlnb::ui
