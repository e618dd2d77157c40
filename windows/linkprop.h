#pragma once

// The link properties window (unit linkprop): the date and the address of a
// history entry. User-interface thread only.

#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

class TForm13 : public QDialog {
    Q_OBJECT

public:
    explicit TForm13(QWidget *parent = nullptr);

    QLabel *JvLabel1;
    QLabel *JvLabel2;
    QLineEdit *JvEdit1;
    QLineEdit *JvEdit2;
    QPushButton *JvBitBtn1;

    void JvBitBtn1Click();

    // Fills the fields with a history entry's date and address, each shown
    // from its start (a long address would otherwise open on its end).
    void SetEntry(const QString &date, const QString &address);
};

extern TForm13 *Form13;
