/*
 * Supplies three independent pieces of the reader's interface: a layout that wraps its items into
 * rows, a spinning progress ring and a file dialog for saving. The layout does its measuring and
 * its placing in one routine, so both follow the same wrapping rule. The ring repaints on each
 * step of an animation that starts when it is shown and stops when it is hidden. The dialog starts
 * in a remembered folder and asks before replacing a file without blocking, so its accept step can
 * run twice for one save.
 */
#include "reader_parts.h"

#include "app/ui/theme/theme.h"

#include <QDir>
#include <QFileInfo>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QStandardPaths>
#include <QVariantAnimation>

namespace vostel::ui::detail {

// ---- FlowLayout ---------------------------------------------------------------------------------

FlowLayout::FlowLayout(QWidget* parent, int spacing) : QLayout(parent), _spacing(spacing) {
    setContentsMargins(0, 0, 0, 0);
}

// The layout owns its items, so they are deleted here; takeAt returns null once the list is empty,
// which ends the loop.
FlowLayout::~FlowLayout() {
    while (QLayoutItem* item = takeAt(0))
        delete item;
}

void FlowLayout::addItem(QLayoutItem* item) {
    _items.append(item);
}

QLayoutItem* FlowLayout::itemAt(int index) const {
    return index >= 0 && index < _items.size() ? _items[index] : nullptr;
}

QLayoutItem* FlowLayout::takeAt(int index) {
    return index >= 0 && index < _items.size() ? _items.takeAt(index) : nullptr;
}

void FlowLayout::setGeometry(const QRect& rect) {
    QLayout::setGeometry(rect);
    arrange(rect, true);
}

// The largest minimum width and height of single items, not their sum, because a narrow layout can
// put each item on its own row.
QSize FlowLayout::minimumSize() const {
    QSize size;
    for (const QLayoutItem* item : _items)
        size = size.expandedTo(item->minimumSize());
    const QMargins m = contentsMargins();
    return size + QSize(m.left() + m.right(), m.top() + m.bottom());
}

// Walks the items left to right and returns the height they need at the width of `rect`, margins
// included. With `place` false nothing moves, so it can serve for measuring alone.
int FlowLayout::arrange(const QRect& rect, bool place) const {
    const QMargins m = contentsMargins();
    const QRect area = rect.adjusted(m.left(), m.top(), -m.right(), -m.bottom());
    int x = area.x(), y = area.y(), rowHeight = 0;
    for (QLayoutItem* item : _items) {
        const QSize hint = item->sizeHint();
        // The first item of a row never wraps, so one wider than the area leaves no empty row
        // above it. QRect::right() is x + width - 1, hence the + 1. In an area 100 wide with
        // spacing 8, two items 50 wide take two rows, since 58 + 50 exceeds 100.
        if (x > area.x() && x + hint.width() > area.right() + 1) {
            x = area.x();
            y += rowHeight + _spacing;
            rowHeight = 0;
        }
        if (place)
            item->setGeometry(QRect(QPoint(x, y), hint));
        x += hint.width() + _spacing;
        rowHeight = qMax(rowHeight, hint.height());
    }
    return y + rowHeight - rect.y() + m.bottom();
}

// ---- ProgressRing -------------------------------------------------------------------------------

ProgressRing::ProgressRing(int size, QWidget* parent)
    : QWidget(parent), _size(size), _spin(new QVariantAnimation(this)) {
    setFixedSize(size, size);
    _spin->setStartValue(0.0);
    _spin->setEndValue(360.0);
    _spin->setDuration(1100);
    _spin->setLoopCount(-1);
    connect(_spin, &QVariantAnimation::valueChanged, this, qOverload<>(&QWidget::update));
}

void ProgressRing::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const qreal pen = qMax(3.0, _size / 10.0);
    // A stroke is centred on its outline, so the inset keeps it from being cut off at the widget's
    // edge.
    const QRectF ring = QRectF(rect()).adjusted(pen, pen, -pen, -pen);
    p.setPen(QPen(currentScheme().secondaryContainer, pen));
    p.drawEllipse(ring);
    p.setPen(QPen(currentScheme().primary, pen, Qt::SolidLine, Qt::RoundCap));
    // Qt counts arc angles in sixteenths of a degree, counter-clockwise when positive; the minus
    // makes the arc turn clockwise. At 90 degrees the start is -1440.
    const int start = int(-_spin->currentValue().toDouble() * 16);
    p.drawArc(ring, start, 100 * 16);
}

void ProgressRing::showEvent(QShowEvent*) {
    _spin->start();
}
void ProgressRing::hideEvent(QHideEvent*) {
    _spin->stop();
}

// ---- SaveAttachmentDialog -----------------------------------------------------------------------

SaveAttachmentDialog::SaveAttachmentDialog(const QString& fileName, QWidget* parent)
    : QFileDialog(parent, QStringLiteral("Save attachment")) {
    setAcceptMode(QFileDialog::AcceptSave);
    setFileMode(QFileDialog::AnyFile);
    // The stock confirmation runs its own event loop; accept() below asks instead.
    setOption(QFileDialog::DontConfirmOverwrite, true);
    setDirectory(startFolder());
    selectFile(fileName);
}

namespace {
// The folder the last save of this run went to.
QString& lastSaveFolder() {
    // Returned by reference so that accept() can assign to it; empty until a first file is
    // accepted.
    static QString folder;
    return folder;
}
} // namespace

QString SaveAttachmentDialog::startFolder() {
    // Never the process's working folder (the source tree, when started from it): the last folder
    // used in this run, else Downloads when it exists, else home.
    if (const QString last = lastSaveFolder(); !last.isEmpty() && QFileInfo(last).isDir())
        return last;
    const QString downloads = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    if (!downloads.isEmpty() && QFileInfo(downloads).isDir())
        return downloads;
    return QDir::homePath();
}

// A new name closes the dialog at once. For an existing file this call only opens the question and
// returns; "Replace" stores the path in _confirmed and calls accept() again, which then passes the
// check. Changing to another existing name asks anew, because the confirmation holds for one exact
// path.
void SaveAttachmentDialog::accept() {
    const QStringList files = selectedFiles();
    if (files.isEmpty())
        return;
    const QFileInfo info(files.first());
    const QString path = info.absoluteFilePath();
    if (info.isDir() || !info.exists() || path == _confirmed) {
        _chosen = info.isDir() ? QString() : path;
        if (!_chosen.isEmpty())
            lastSaveFolder() = info.absolutePath();
        QFileDialog::accept();
        return;
    }
    auto* ask =
        new QMessageBox(QMessageBox::Warning, windowTitle(),
                        QStringLiteral("%1 already exists. Do you want to replace it?").arg(info.fileName()),
                        QMessageBox::NoButton, this);
    // Keeps a file name that contains markup from being rendered as rich text.
    ask->setTextFormat(Qt::PlainText);
    QPushButton* replace = ask->addButton(QStringLiteral("Replace"), QMessageBox::AcceptRole);
    ask->addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
    ask->setDefaultButton(qobject_cast<QPushButton*>(ask->buttons().last()));
    ask->setAttribute(Qt::WA_DeleteOnClose);
    // Any answer but "Replace" leaves a visible dialog open, so another name can be chosen.
    connect(ask, &QMessageBox::finished, this, [this, ask, replace, path]() {
        if (ask->clickedButton() == replace) {
            _confirmed = path;
            accept();
        } else if (testAttribute(Qt::WA_DontShowOnScreen)) {
            // A platform dialog has already closed; there is nothing to return to.
            reject();
        }
    });
    ask->open();
}

} // namespace vostel::ui::detail
