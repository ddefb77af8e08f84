/*
 * Runs the library window: a background thread indexes the listed folders and looks for repeated
 * recordings, or searches the library for one chosen recording. IndexFolders and FindClip read the
 * widgets on the interface thread, then hand Start a work function, which runs on worker_ with an
 * open storage and a TRun to fill. The worker touches no widget: it leaves progress, status,
 * result and error in members under mutex_ and posts ProgressPosted or EndPosted, whose queued
 * slots update the window. Double-clicking a pair row emits PairChosen, which the main form turns
 * into two opened files.
 */
#include "library/ULibrary.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>

#include <QCheckBox>
#include <QCloseEvent>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QSettings>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "audio/path/LocalPath.h"
#include "compare/robust/RobustSearch.h"
#include "library/core/DecodeFile.h"
#include "shell/Look.h"
#include "shell/StoredSettings.h"

// Null until TMainForm::LibraryBtnClick first creates the window. It is created without a parent,
// so LibraryClose has to delete it, and sets this back to null.
TFLibrary* FLibrary = nullptr;

namespace {

// The least time between two progress posts of a run, about 16 a second, so that a run over many
// small files does not flood the interface thread's event queue.
constexpr auto kProgressInterval = std::chrono::milliseconds(60);
constexpr int kPathRole = Qt::UserRole;  // a row's path in columns 0 and 1

// Keys of the program's settings file.
constexpr char kFoldersKey[] = "library/folders";
constexpr char kDatabaseKey[] = "library/database";
constexpr char kPruneKey[] = "library/prune";

// Library paths are raw bytes, so they come back through localpath, the counterpart of the ToBytes
// used on the way in; QString::fromStdString would assume UTF-8.
QString FromBytes(const std::string& path) { return localpath::FromBytes(QByteArray::fromStdString(path)); }

// ", скорость 1.030" and the like: how the second file of a row differs from the first;
// nothing for one at the same speed.
QString ChangeText(const library::TCopyChange& c)
{
    QString text;
    // Each part is left out when it has its neutral value and brings its own leading comma, so
    // callers append the result directly: speed 1.03 with -50 cents gives ", скорость 1.030,
    // высота тона -50 центов".
    if (c.Speed != 1) text += QStringLiteral(", скорость %1").arg(c.Speed, 0, 'f', 3);
    if (c.Tempo != 1) text += QStringLiteral(", темп %1").arg(c.Tempo, 0, 'f', 3);
    // Only a rise needs its sign added; a negative number prints its own.
    if (c.PitchCents != 0)
        text += QStringLiteral(", высота тона %1%2 центов").arg(c.PitchCents > 0 ? "+" : "").arg(c.PitchCents, 0, 'f', 0);
    if (c.Pieces != 0) text += QStringLiteral(", частей %1").arg(c.Pieces);
    return text;
}

// Turns "how B differs from A" into "how A differs from B": the ratios become reciprocals and the
// pitch changes sign, so speed 1.25 becomes 0.8 and +50 cents becomes -50. Pieces stays as it is.
library::TCopyChange Inverse(library::TCopyChange c)
{
    c.Speed = 1 / c.Speed;
    c.Tempo = 1 / c.Tempo;
    c.PitchCents = -c.PitchCents;
    return c;
}

// The "Где" text of a partial match: start and end time, similarity to three decimals, then the
// change. ChangeText starts with a comma or is empty, hence no separator before %4.
QString Where(std::uint64_t start, std::uint64_t end, double similarity, const library::TCopyChange& change)
{
    return QStringLiteral("%1 – %2, сходство %3%4")
        .arg(QString::fromStdString(robust::RobustTimeText(start)), QString::fromStdString(robust::RobustTimeText(end)))
        .arg(similarity, 0, 'f', 3)
        .arg(ChangeText(change));
}

// Adds a row that can be opened by double click. The parent item owns it, so Results->clear()
// frees it with the rest.
QTreeWidgetItem* Pair(QTreeWidgetItem* parent, const std::string& first, const std::string& second, const QString& where)
{
    auto* item = new QTreeWidgetItem(parent);
    for (int column = 0; column < 2; ++column) {
        const QString path = FromBytes(column == 0 ? first : second);
        item->setText(column, path);
        item->setToolTip(column, path);
        // This role is what ItemDoubleClicked reads; rows built without it, such as headings,
        // cannot be opened.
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
    PruneBox = new QCheckBox(QStringLiteral("Убирать пропавшие файлы"), this);
    PruneBox->setToolTip(QStringLiteral("Файлы, которых больше нет на диске, убираются из медиатеки."));
    FindBtn = new QPushButton(QStringLiteral("Найти запись…"), this);
    FindBtn->setToolTip(QStringLiteral("Все файлы медиатеки, в которых есть выбранная запись, и где."));
    StatusLabel = new QLabel(QStringLiteral("Добавьте папки с записями."), this);
    Progress = new QProgressBar(this);
    // The bar counts thousandths of the bytes to index; ShowProgress scales its share by this
    // maximum.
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
    top->addWidget(PruneBox);
    top->addWidget(FindBtn);
    top->addWidget(StatusLabel, 1);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(folders);
    layout->addLayout(database);
    layout->addLayout(top);
    layout->addWidget(Progress);
    layout->addWidget(Results, 1);

    connect(AddFolderBtn, &QPushButton::clicked, this, [this] { AddFolderBtnClick(); });
    connect(RemoveFolderBtn, &QPushButton::clicked, this, [this] {
        // Deleting an item also takes it out of the list. With no current item this deletes a null
        // pointer, which does nothing.
        delete Folders->currentItem();
        SaveSettings();
    });
    connect(IndexBtn, &QPushButton::clicked, this, [this] { IndexBtnClick(); });
    connect(FindBtn, &QPushButton::clicked, this, [this] { FindBtnClick(); });
    connect(PruneBox, &QCheckBox::toggled, this, [this] { SaveSettings(); });
    connect(Database, &QLineEdit::editingFinished, this, [this] { SaveSettings(); });
    connect(Results, &QTreeWidget::itemDoubleClicked, this, [this](QTreeWidgetItem* item) { ItemDoubleClicked(item); });
    // Both signals are emitted on the worker thread. The queued connection makes the slots run on
    // the interface thread, the only one that may touch widgets.
    connect(this, &TFLibrary::ProgressPosted, this, &TFLibrary::ShowProgress, Qt::QueuedConnection);
    connect(this, &TFLibrary::EndPosted, this, &TFLibrary::ShowResults, Qt::QueuedConnection);
    LoadSettings();
}

// Fills the widgets from the settings file, dropping empty and repeated folders. Called at the end
// of the constructor, when the widgets exist and their signals are already connected.
void TFLibrary::LoadSettings()
{
    const std::unique_ptr<QSettings> settings = OpenProgramSettings();
    for (const QString& folder : settings->value(QString::fromLatin1(kFoldersKey)).toStringList())
        if (!folder.isEmpty() && Folders->findItems(folder, Qt::MatchExactly).isEmpty()) Folders->addItem(folder);
    Database->setText(settings->value(QString::fromLatin1(kDatabaseKey)).toString());
    // Has to stay after the folders and the database: checking the box fires toggled, whose
    // handler saves all three values from the widgets, and would store them empty if they were not
    // yet filled. Comparing text works for a stored bool and for the string an INI file gives
    // back; a missing key leaves the box off.
    PruneBox->setChecked(settings->value(QString::fromLatin1(kPruneKey)).toString() == QLatin1String("true"));
    if (Folders->count() > 0)
        StatusLabel->setText(QStringLiteral("Папок: %1. «Индексировать» обновит медиатеку и найдёт повторы.").arg(Folders->count()));
}

// Writes all three values from the widgets at once, so the widgets must already hold the complete
// state whenever this is called.
void TFLibrary::SaveSettings() const
{
    QStringList folders;
    for (int i = 0; i < Folders->count(); ++i) folders << Folders->item(i)->text();
    const std::unique_ptr<QSettings> settings = OpenProgramSettings();
    settings->setValue(QString::fromLatin1(kFoldersKey), folders);
    settings->setValue(QString::fromLatin1(kDatabaseKey), Database->text().trimmed());
    settings->setValue(QString::fromLatin1(kPruneKey), PruneBox->isChecked());
    settings->sync();
}

// The worker uses this object's members, so it must be joined before they are destroyed;
// destroying a std::thread that is still joinable would end the program.
TFLibrary::~TFLibrary() { Stop(); }

void TFLibrary::closeEvent(QCloseEvent* event)
{
    // Closing hides the window; a run goes on and its lists are there when it reopens.
    event->accept();
}

// Asks the worker to stop and waits for it. Indexing and the duplicate search are given the
// address of stop_; the join waits for the thread whatever it is doing. The flag is cleared
// afterwards so that it does not cancel a later run.
void TFLibrary::Stop()
{
    stop_ = true;
    if (worker_.joinable()) worker_.join();
    stop_ = false;
}

void TFLibrary::AddFolderBtnClick()
{
    const QString folder = QFileDialog::getExistingDirectory(this, QStringLiteral("Папка с записями"));
    // An empty string means the dialog was cancelled. The exact match keeps a folder from being
    // listed twice.
    if (!folder.isEmpty() && Folders->findItems(folder, Qt::MatchExactly).isEmpty()) Folders->addItem(folder);
    SaveSettings();
}

void TFLibrary::IndexBtnClick()
{
    // With no folders yet, the button first asks for one; if that is cancelled, the list stays
    // empty and IndexFolders returns false.
    if (Folders->count() == 0) AddFolderBtnClick();
    IndexFolders();
}

// Adds the folder if it is new, then indexes the whole list, not this folder alone. True means
// that the run has started; its end is announced by Finished.
bool TFLibrary::IndexFolder(const QString& folder)
{
    if (Running()) return false;
    if (Folders->findItems(folder, Qt::MatchExactly).isEmpty()) Folders->addItem(folder);
    return IndexFolders();
}

// Finds where the library is kept: the database field if it has text, else a place derived from
// the listed folders. On nullopt the status label already tells the user why, so callers just
// return.
std::optional<std::string> TFLibrary::LibraryPlace()
{
    const std::string named = localpath::ToBytes(Database->text().trimmed()).toStdString();
    if (!named.empty()) return named;
    std::vector<std::string> folders;
    for (int i = 0; i < Folders->count(); ++i) folders.push_back(localpath::ToBytes(Folders->item(i)->text()).toStdString());
    if (folders.empty()) {
        StatusLabel->setText(QStringLiteral("Добавьте папки с записями."));
        return std::nullopt;
    }
    auto beside = library::DatabaseBeside(folders);
    if (!beside) StatusLabel->setText(QStringLiteral("У папок нет общей папки, кроме корня: укажите базу."));
    return beside;
}

bool TFLibrary::IndexFolders()
{
    if (Running() || Folders->count() == 0) return false;
    const auto where = LibraryPlace();
    if (!where) return false;
    // The folders and the prune setting are copied here, because the work function runs on another
    // thread and must not read widgets.
    std::vector<std::string> folders;
    for (int i = 0; i < Folders->count(); ++i) folders.push_back(localpath::ToBytes(Folders->item(i)->text()).toStdString());
    const bool prune = PruneBox->isChecked();
    SaveSettings();
    Start(*where, QStringLiteral("Индексирование: папок %1").arg(folders.size()),
          [this, folders, prune](library::TStorage& storage, TRun& run) {
              // Starting one interval in the past lets the very first progress report through.
              auto last = std::chrono::steady_clock::now() - kProgressInterval;
              library::TIndexOptions options;
              options.Folders = folders;
              options.Prune = prune;
              run.Report = library::IndexFolders(
                  storage, options,
                  [&](const library::TIndexProgress& p) {
                      const auto now = std::chrono::steady_clock::now();
                      // A report that comes too early is dropped, except once all files are done,
                      // so the final counts always reach the window.
                      if (now - last < kProgressInterval && p.FilesDone < p.FilesTotal) return;
                      last = now;
                      {
                          std::lock_guard<std::mutex> lock(mutex_);
                          progress_ = p;
                      }
                      emit ProgressPosted();
                  },
                  &stop_);
              // After a stop, the report may cover only part of the folders, so the duplicate
              // search is skipped.
              if (stop_) return;
              {
                  std::lock_guard<std::mutex> lock(mutex_);
                  // ShowProgress shows this text in place of the counts, since the search that
                  // follows reports no progress of its own.
                  status_ = QStringLiteral("Проверка найденных пар…");
              }
              emit ProgressPosted();
              run.Duplicates = library::FindDuplicates(storage, {}, &stop_);
          });
    return true;
}

void TFLibrary::FindBtnClick()
{
    const QString clip = QFileDialog::getOpenFileName(this, QStringLiteral("Запись, которую найти"));
    if (!clip.isEmpty()) FindClip(clip);
}

// Starts a search for one recording and returns whether it started. Unlike IndexFolders, it needs
// a library that already exists.
bool TFLibrary::FindClip(const QString& clip)
{
    if (Running()) return false;
    const auto where = LibraryPlace();
    if (!where) return false;
    // A question is never asked of a library made for it, empty, by mistake.
    std::error_code ec;
    // A PostgreSQL address names no file, so the check is skipped for it. With ec, a path that
    // cannot be examined counts as missing instead of throwing.
    if (!library::IsPostgresUri(*where) && !std::filesystem::is_regular_file(*where, ec)) {
        StatusLabel->setText(QStringLiteral("Медиатеки ещё нет: нажмите «Индексировать»."));
        return false;
    }
    SaveSettings();
    const std::string path = localpath::ToBytes(clip).toStdString();
    Start(*where, QStringLiteral("Поиск записи…"), [path](library::TStorage& storage, TRun& run) {
        run.Clip = path;
        std::string why;
        const std::vector<std::int16_t> audio = library::DecodeWhole(path, &why);
        // Start catches this on the worker thread, and ShowResults shows the text as the error.
        if (audio.empty()) throw std::runtime_error("не декодируется «" + path + "»: " + why);
        // Setting Found is also what makes ShowResults choose ShowFound over ShowDuplicates.
        run.Found = library::FindClip(storage, audio);
    });
    return true;
}

// Runs work on a new thread. Callers check Running() first and copy what the work needs from the
// widgets.
void TFLibrary::Start(const std::string& where, const QString& status, TWork work)
{
    // A thread that has finished its work still counts as joinable, and assigning over a joinable
    // std::thread would end the program.
    if (worker_.joinable()) worker_.join();
    finished_ = false;
    // These controls stay off until ShowResults enables the same list again; keep the two lists
    // alike.
    for (QWidget* w : std::initializer_list<QWidget*>{IndexBtn, FindBtn, PruneBox, AddFolderBtn, RemoveFolderBtn, Database})
        w->setEnabled(false);
    Results->clear();
    Progress->setValue(0);
    StatusLabel->setText(status);
    worker_ = std::thread([this, where, work = std::move(work)] {
        TRun run;
        QString error;
        try {
            // The storage is opened, used and released on the worker thread, all before the end is
            // posted.
            auto storage = library::OpenStorage(where);
            work(*storage, run);
        } catch (const std::exception& e) {
            // An exception that left the thread function would end the program, so it travels to
            // the window as text.
            error = QString::fromUtf8(e.what());
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            run_ = std::move(run);
            error_ = error;
        }
        // Posted after the result is stored, so ShowResults finds it complete.
        emit EndPosted();
    });
}

// Shows the newest state, not the one that caused the signal: if several reports were queued, the
// earlier ones have been overwritten.
void TFLibrary::ShowProgress()
{
    library::TIndexProgress p;
    QString status;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        p = progress_;
        // The swap empties status_, so a status text is shown once and later signals show counts
        // again.
        status.swap(status_);
    }
    if (!status.isEmpty()) {
        StatusLabel->setText(status);
        return;
    }
    // With no bytes to index the bar is shown full, which also avoids dividing by zero. A quarter
    // of the bytes gives 0.25 and the bar stands at 250.
    const double share = p.BytesTotal > 0 ? double(p.BytesDone) / double(p.BytesTotal) : 1.0;
    Progress->setValue(int(share * Progress->maximum()));
    QString left;
    // A negative value means there is no estimate, and that part is left out. 125 seconds reads
    // "2:05".
    if (const double s = p.SecondsLeft(); s >= 0)
        left = QStringLiteral(", осталось %1:%2").arg(int(s) / 60).arg(int(s) % 60, 2, 10, QChar(u'0'));
    StatusLabel->setText(QStringLiteral("Файлов: %1 из %2, часов звука: %3%4")
                             .arg(p.FilesDone)
                             .arg(p.FilesTotal)
                             .arg(p.AudioSecondsDone / 3600, 0, 'f', 2)
                             .arg(left));
}

// Ends a run on the interface thread: takes the result, enables the controls and fills the list.
// An error comes first, because the run may then be only partly filled.
void TFLibrary::ShowResults()
{
    TRun run;
    QString error;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        run = std::move(run_);
        error = error_;
    }
    finished_ = true;
    for (QWidget* w : std::initializer_list<QWidget*>{IndexBtn, FindBtn, PruneBox, AddFolderBtn, RemoveFolderBtn, Database})
        w->setEnabled(true);
    Progress->setValue(Progress->maximum());
    Results->clear();
    if (!error.isEmpty()) StatusLabel->setText(QStringLiteral("Ошибка: %1").arg(error));
    else if (run.Found) ShowFound(run);
    else ShowDuplicates(run);
    // Emitted last, when the controls and the list are ready again.
    emit Finished();
}

void TFLibrary::ShowFound(const TRun& run)
{
    const QString name = FromBytes(std::filesystem::path(run.Clip).filename().string());
    StatusLabel->setText(run.Found->Found.empty() ? QStringLiteral("«%1» в медиатеке не найдена.").arg(name)
                                                  : QStringLiteral("«%1» найдена в файлах: %2").arg(name).arg(run.Found->Found.size()));
    if (run.Found->Found.empty()) {
        new QTreeWidgetItem(Results, {QStringLiteral("Запись не найдена.")});
        return;
    }
    // A heading row without paths; the pairs hang below it.
    auto* places = new QTreeWidgetItem(Results);
    places->setText(0, QStringLiteral("Где есть «%1»: %2").arg(name).arg(run.Found->Found.size()));
    // The file into slot 0, the recording into slot 1, as a contained part's row.
    for (const library::TFound& f : run.Found->Found)
        Pair(places, f.File.Path, run.Clip,
             f.SameRecording ? QStringLiteral("вся запись") + ChangeText(f.Change)
                             : Where(f.StartFrame, f.EndFrame, f.Similarity, f.Change));
    places->setExpanded(true);
}

void TFLibrary::ShowDuplicates(const TRun& run)
{
    const library::TIndexReport& report = run.Report;
    const library::TDuplicatesResult& duplicates = run.Duplicates;
    QString removed;
    if (report.Removed > 0) removed = QStringLiteral(", убрано пропавших: %1").arg(report.Removed);
    StatusLabel->setText(QStringLiteral("Новых файлов: %1, без изменений: %2, не декодируются: %3%4")
                             .arg(report.Indexed)
                             .arg(report.Unchanged)
                             .arg(report.Failures.size())
                             .arg(removed));
    int number = 0;
    for (const library::TDuplicateGroup& g : duplicates.Groups) {
        auto* group = new QTreeWidgetItem(Results);
        group->setText(0, QStringLiteral("Одна запись %1: файлов %2").arg(++number).arg(g.Files.size()));
        group->setText(2, QStringLiteral("сходство не ниже %1").arg(g.Similarity, 0, 'f', 3));
        // A group of n files gives n - 1 rows, each normally pairing Files[0] with one of the
        // others.
        for (std::size_t i = 1; i < g.Files.size(); ++i) {
            // A member changed against another is shown beside the file it was checked with.
            const library::TFileRecord* first = &g.Files[0];
            library::TCopyChange change;
            for (const library::TChangedMember& m : g.Changed) {
                if (m.Copy.Id == g.Files[i].Id) {
                    first = &m.Of;
                    change = m.Change;
                    break;
                }
                // Here the first file is the changed copy and this one is its source, while the
                // row reads from first to second, so the change is turned round: a copy at speed
                // 1.25 shows the other file at 0.800. There is no break, so a later entry that has
                // this file as the copy still takes precedence.
                if (m.Copy.Id == g.Files[0].Id && m.Of.Id == g.Files[i].Id) change = Inverse(m.Change);
            }
            Pair(group, first->Path, g.Files[i].Path, QStringLiteral("вся запись") + ChangeText(change));
        }
        group->setExpanded(true);
    }
    if (!duplicates.Contained.empty()) {
        auto* parts = new QTreeWidgetItem(Results);
        parts->setText(0, QStringLiteral("Фрагменты других файлов: %1").arg(duplicates.Contained.size()));
        // The whole file goes to column 0 and the part to column 1, so a double click opens them
        // in slots 0 and 1.
        for (const library::TContainment& c : duplicates.Contained)
            Pair(parts, c.Whole.Path, c.Part.Path, Where(c.StartFrame, c.EndFrame, c.Similarity, c.Change));
        parts->setExpanded(true);
    }
    if (!report.Failures.empty()) {
        auto* failed = new QTreeWidgetItem(Results);
        failed->setText(0, QStringLiteral("Не декодируются: %1").arg(report.Failures.size()));
        for (const library::TIndexFailure& f : report.Failures) {
            // Built without Pair, so the row carries no stored paths and a double click on it does
            // nothing.
            auto* item = new QTreeWidgetItem(failed);
            item->setText(0, FromBytes(f.Path));
            item->setText(2, QString::fromStdString(f.Reason));
        }
    }
    if (duplicates.Groups.empty() && duplicates.Contained.empty())
        new QTreeWidgetItem(Results, {QStringLiteral("Повторов не найдено.")});
}

// Only rows made by Pair hold both paths; for headings and messages the role is empty and nothing
// is emitted.
void TFLibrary::ItemDoubleClicked(QTreeWidgetItem* item)
{
    if (!item) return;
    const QString first = item->data(0, kPathRole).toString(), second = item->data(1, kPathRole).toString();
    if (!first.isEmpty() && !second.isEmpty()) emit PairChosen(first, second);
}
