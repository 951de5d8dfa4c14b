#pragma once
// The password window: the logged-in institution changes its password.

#include "client/ui/query.h"
#include "vererived/query.h"

#include <QDialog>

class QLabel;
class QLineEdit;
class QPushButton;

namespace qlnb::shell {

class ShellContext;

class PasswordWindow : public QDialog {
    Q_OBJECT

public:
    PasswordWindow(ShellContext &context, QWidget *parent);

    /// Shows the window centred, without blocking the main window.
    void showWindow();

    QLabel *Label1;
    QLineEdit *Edit1;
    QLabel *Label2;
    QLineEdit *Edit2;
    QPushButton *Button1;
    QPushButton *Button2;

public slots:
    void Button1Click();
    void Button2Click();

protected:
    void showEvent(QShowEvent *event) override;

private:
    void changePassword();

    ShellContext &ctx_;
    ui::Query adoquery1{"adoquery1"};
    ui::Query adoquery2{"adoquery2"};
    ui::Query adoquery3{"adoquery3"};
};

} // namespace qlnb::shell
