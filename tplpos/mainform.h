#pragma once
// The one window of the template editor: a button that opens the formal
// invoice's template "mzfp.fr3" from the current folder in the designer.

#include <QWidget>

#include <functional>

class QPushButton;

namespace tplpos {

class DesignerWindow;

inline constexpr const char *kInvoiceTemplate = "mzfp.fr3";

class TForm1 : public QWidget {
    Q_OBJECT

public:
    explicit TForm1(QWidget *parent = nullptr);

    QPushButton *Button1;

    /// Loads "mzfp.fr3" (an empty report with the designer's defaults when
    /// there is none) and opens the designer on it; a file that cannot be
    /// read is reported and the designer does not open.
    void Button1Click();

    /// Runs the designer (modal by default); tests drive it instead.
    std::function<void(DesignerWindow &)> runDesigner;
    /// Shows a failure to the person; tests read it instead.
    std::function<void(const QString &)> showError;
};

} // namespace tplpos
