#include <clocale>
#include "client/shell/application.h"

#include <QApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

namespace qlnb::shell {

void prepareApplication(QApplication &app)
{
    QApplication::setApplicationName(QString::fromLatin1(kApplicationTitle));
    // Qt takes the C library's locale from the environment; numbers in
    // templates, on the wire and in the database always use a point.
    std::setlocale(LC_NUMERIC, "C");
    QLocale::setDefault(QLocale(QLocale::Chinese, QLocale::China));
    auto *translator = new QTranslator(&app);
    if (translator->load(QStringLiteral("qtbase_zh_CN"), QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        QApplication::installTranslator(translator);
    else
        delete translator;
}

} // namespace qlnb::shell
