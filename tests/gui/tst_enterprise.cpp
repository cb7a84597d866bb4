#include <QApplication>
#include <QtTest>
#include "gui_test_support.h"
class Placeholder : public QObject { Q_OBJECT };
VORN_GUI_TEST_MAIN(Placeholder)
#include "tst_enterprise.moc"
