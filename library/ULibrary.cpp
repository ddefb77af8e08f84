#include "library/ULibrary.h"

#include <chrono>

#include <QCloseEvent>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "audio/path/LocalPath.h"
#include "compare/robust/RobustSearch.h"
#include "shell/Look.h"

TFLibrary* FLibrary = nullptr;

namespace {

constexpr auto kProgressInterval = std::chrono::milliseconds(60);
constexpr int kPathRole = Qt::UserRole;  // a row's path in columns 0 and 1

QString Where(std::uint64_t start, std::uint64_t end, double similarity)
{
    return QStringLiteral("%1 – %2, сходство %3")
        .arg(QString::fromStdString(robust::RobustTimeText(start)), QString::fromStdString(robust::RobustTimeText(end)))
        .arg(similarity, 0, 'f', 3);
}

QTreeWidgetItem* Pair(QTreeWidgetItem* parent, const std::string& first, const std::string& second, const QString& where)
{
    auto* item = new QTreeWidgetItem(parent);
    for (int column = 0; column < 2; ++column) {
        const QString path = localpath::FromBytes(QByteArray::fromStdString(column == 0 ? first : second));
        item->setText(column, path);
        item->setToolTip(column, path);
        item->setData(column, kPathRole, path);
    }
    item->setText(2, where);
    return item;
}

}  // namespace

TFLibrary::TFLibrary(QWidget* parent) : QWidget(parent, Qt::Window)
{
    setWindowTitle(QStringLiteral("Медиатека"));
    setFont(ProgramFont());
    resize(900, 420);
    Folders = new QListWidget(this);
    Folders->setMaximumHeight(90);
    AddFolderBtn = new QPushButton(QStringLiteral("Добавить папку…"), this);
    RemoveFolderBtn = new QPushButton(QStringLiteral("Убрать папку"), this);
    Database = new QLineEdit(this);
    Database->setPlaceholderText(QStringLiteral("pairsound.db рядом с папками; или файл, или postgresql://…"));
    Database->setToolTip(QStringLiteral("Пароль базы PostgreSQL — в ~/.pgpass или PGPASSWORD, не здесь."));
    IndexBtn = new QPushButton(QStringLiteral("Индексировать"), this);
    StatusLabel = new QLabel(QStringLiteral("Добавьте папки с записями."), this);
    Progress = new QProgressBar(this);
    Progress->setRange(0, 1000);
    Progress->setValue(0);
    Results = new QTreeWidget(this);
    Results->setColumnCount(3);
    Results->setHeaderLabels({QStringLiteral("Файл 1"), QStringLiteral("Файл 2"), QStringLiteral("Где")});
    Results->header()->setSectionResizeMode(QHeaderView::Interactive);
    Results->setColumnWidth(0, 330);
    Results->setColumnWidth(1, 330);

    auto* folderButtons = new QVBoxLayout;
    folderButtons->addWidget(AddFolderBtn);
    folderButtons->addWidget(RemoveFolderBtn);
    folderButtons->addStretch(1);
    auto* folders = new QHBoxLayout;
    folders->addWidget(Folders, 1);
    folders->addLayout(folderButtons);
    auto* database = new QHBoxLayout;
    database->addWidget(new QLabel(QStringLiteral("База:"), this));
    database->addWidget(Database, 1);
    auto* top = new QHBoxLayout;
    top->addWidget(IndexBtn);
    top->addWidget(StatusLabel, 1);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(folders);
    layout->addLayout(database);
    layout->addLayout(top);
    layout->addWidget(Progress);
    layout->addWidget(Results, 1);

    connect(AddFolderBtn, &QPushButton::clicked, this, [this] { AddFolderBtnClick(); });
    connect(RemoveFolderBtn, &QPushButton::clicked, this, [this] { delete Folders->currentItem(); });
    connect(IndexBtn, &QPushButton::clicked, this, [this] { IndexBtnClick(); });
    connect(Results, &QTreeWidget::itemDoubleClicked, this, [this](QTreeWidgetItem* item) { ItemDoubleClicked(item); });
    connect(this, &TFLibrary::ProgressPosted, this, &TFLibrary::ShowProgress, Qt::QueuedConnection);
    connect(this, &TFLibrary::EndPosted, this, &TFLibrary::ShowResults, Qt::QueuedConnection);
}

TFLibrary::~TFLibrary() { Stop(); }

void TFLibrary::closeEvent(QCloseEvent* event)
{
    // Closing hides the window; a run goes on and its lists are there when it reopens.
    event->accept();
}

void TFLibrary::Stop()
{
    stop_ = true;
    if (worker_.joinable()) worker_.join();
    stop_ = false;
}

void TFLibrary::AddFolderBtnClick()
{
    const QString folder = QFileDialog::getExistingDirectory(this, QStringLiteral("Папка с записями"));
    if (!folder.isEmpty() && Folders->findItems(folder, Qt::MatchExactly).isEmpty()) Folders->addItem(folder);
}

void TFLibrary::IndexBtnClick()
{
    if (Folders->count() == 0) AddFolderBtnClick();
    IndexFolders();
}

bool TFLibrary::IndexFolder(const QString& folder)
{
    if (Running()) return false;
    if (Folders->findItems(folder, Qt::MatchExactly).isEmpty()) Folders->addItem(folder);
    return IndexFolders();
}

bool TFLibrary::IndexFolders()
{
    if (Running() || Folders->count() == 0) return false;
    std::vector<std::string> folders;
    for (int i = 0; i < Folders->count(); ++i) folders.push_back(localpath::ToBytes(Folders->item(i)->text()).toStdString());
    std::string where = localpath::ToBytes(Database->text().trimmed()).toStdString();
    if (where.empty()) {
        const auto beside = library::DatabaseBeside(folders);
        if (!beside) {
            StatusLabel->setText(QStringLiteral("У папок нет общей папки, кроме корня: укажите базу."));
            return false;
        }
        where = *beside;
    }
    if (worker_.joinable()) worker_.join();
    finished_ = false;
    IndexBtn->setEnabled(false);
    AddFolderBtn->setEnabled(false);
    RemoveFolderBtn->setEnabled(false);
    Database->setEnabled(false);
    Results->clear();
    Progress->setValue(0);
    StatusLabel->setText(QStringLiteral("Индексирование: папок %1").arg(folders.size()));
    worker_ = std::thread([this, folders, where] {
        library::TIndexReport report;
        library::TDuplicatesResult duplicates;
        QString error;
        auto last = std::chrono::steady_clock::now() - kProgressInterval;
        try {
            auto storage = library::OpenStorage(where);
            library::TIndexOptions options;
            options.Folders = folders;
            report = library::IndexFolders(
                *storage, options,
                [&](const library::TIndexProgress& p) {
                    const auto now = std::chrono::steady_clock::now();
                    if (now - last < kProgressInterval && p.FilesDone < p.FilesTotal) return;
                    last = now;
                    {
                        std::lock_guard<std::mutex> lock(mutex_);
                        progress_ = p;
                    }
                    emit ProgressPosted();
                },
                &stop_);
            if (!stop_) {
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    status_ = QStringLiteral("Проверка найденных пар…");
                }
                emit ProgressPosted();
                duplicates = library::FindDuplicates(*storage, {}, &stop_);
            }
        } catch (const std::exception& e) {
            error = QString::fromUtf8(e.what());
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            report_ = std::move(report);
            duplicates_ = std::move(duplicates);
            error_ = error;
        }
        emit EndPosted();
    });
    return true;
}

void TFLibrary::ShowProgress()
{
    library::TIndexProgress p;
    QString status;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        p = progress_;
        status.swap(status_);
    }
    if (!status.isEmpty()) {
        StatusLabel->setText(status);
        return;
    }
    const double share = p.BytesTotal > 0 ? double(p.BytesDone) / double(p.BytesTotal) : 1.0;
    Progress->setValue(int(share * Progress->maximum()));
    QString left;
    if (const double s = p.SecondsLeft(); s >= 0)
        left = QStringLiteral(", осталось %1:%2").arg(int(s) / 60).arg(int(s) % 60, 2, 10, QChar(u'0'));
    StatusLabel->setText(QStringLiteral("Файлов: %1 из %2, часов звука: %3%4")
                             .arg(p.FilesDone)
                             .arg(p.FilesTotal)
                             .arg(p.AudioSecondsDone / 3600, 0, 'f', 2)
                             .arg(left));
}

void TFLibrary::ShowResults()
{
    library::TIndexReport report;
    library::TDuplicatesResult duplicates;
    QString error;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        report = report_;
        duplicates = duplicates_;
        error = error_;
    }
    finished_ = true;
    for (QWidget* w : std::initializer_list<QWidget*>{IndexBtn, AddFolderBtn, RemoveFolderBtn, Database}) w->setEnabled(true);
    Progress->setValue(Progress->maximum());
    Results->clear();
    if (!error.isEmpty()) {
        StatusLabel->setText(QStringLiteral("Ошибка: %1").arg(error));
        emit Finished();
        return;
    }
    StatusLabel->setText(QStringLiteral("Новых файлов: %1, без изменений: %2, не декодируются: %3")
                             .arg(report.Indexed)
                             .arg(report.Unchanged)
                             .arg(report.Failures.size()));
    int number = 0;
    for (const library::TDuplicateGroup& g : duplicates.Groups) {
        auto* group = new QTreeWidgetItem(Results);
        group->setText(0, QStringLiteral("Одна запись %1: файлов %2").arg(++number).arg(g.Files.size()));
        group->setText(2, QStringLiteral("сходство не ниже %1").arg(g.Similarity, 0, 'f', 3));
        for (std::size_t i = 1; i < g.Files.size(); ++i)
            Pair(group, g.Files[0].Path, g.Files[i].Path, QStringLiteral("вся запись"));
        group->setExpanded(true);
    }
    if (!duplicates.Contained.empty()) {
        auto* parts = new QTreeWidgetItem(Results);
        parts->setText(0, QStringLiteral("Фрагменты других файлов: %1").arg(duplicates.Contained.size()));
        for (const library::TContainment& c : duplicates.Contained)
            Pair(parts, c.Whole.Path, c.Part.Path, Where(c.StartFrame, c.EndFrame, c.Similarity));
        parts->setExpanded(true);
    }
    if (!report.Failures.empty()) {
        auto* failed = new QTreeWidgetItem(Results);
        failed->setText(0, QStringLiteral("Не декодируются: %1").arg(report.Failures.size()));
        for (const library::TIndexFailure& f : report.Failures) {
            auto* item = new QTreeWidgetItem(failed);
            item->setText(0, localpath::FromBytes(QByteArray::fromStdString(f.Path)));
            item->setText(2, QString::fromStdString(f.Reason));
        }
    }
    if (duplicates.Groups.empty() && duplicates.Contained.empty())
        new QTreeWidgetItem(Results, {QStringLiteral("Повторов не найдено.")});
    emit Finished();
}

void TFLibrary::ItemDoubleClicked(QTreeWidgetItem* item)
{
    if (!item) return;
    const QString first = item->data(0, kPathRole).toString(), second = item->data(1, kPathRole).toString();
    if (!first.isEmpty() && !second.isEmpty()) emit PairChosen(first, second);
}
