// The floor of pairsound-cli's start-up: a program linked against QtCore only that
// does what --version does (a QCoreApplication, one line on standard output).
#include <cstdio>

#include <QCoreApplication>

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    std::printf("startup_floor 0.1\n");
    return 0;
}
