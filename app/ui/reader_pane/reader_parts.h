// Small pieces the reader pane is built from: a wrapping row layout for the conversation chips,
// a spinning progress ring, and the save-file dialog for attachments.
#pragma once

#include <QFileDialog>
#include <QLayout>
#include <QWidget>

class QVariantAnimation;

namespace vostel::ui::detail {

// Lays its items out left to right and wraps them onto further rows.
class FlowLayout : public QLayout {
public:
    FlowLayout(QWidget* parent, int spacing);
    ~FlowLayout() override;
    void addItem(QLayoutItem* item) override;
    int count() const override { return int(_items.size()); }
    QLayoutItem* itemAt(int index) const override;
    QLayoutItem* takeAt(int index) override;
    Qt::Orientations expandingDirections() const override { return {}; }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override { return arrange(QRect(0, 0, width, 0), false); }
    void setGeometry(const QRect& rect) override;
    QSize sizeHint() const override { return minimumSize(); }
    QSize minimumSize() const override;

private:
    int arrange(const QRect& rect, bool place) const;
    QList<QLayoutItem*> _items;
    int _spacing;
};

// A small spinning ring; turns only while shown.
class ProgressRing : public QWidget {
    Q_OBJECT
public:
    ProgressRing(int size, QWidget* parent);
    QSize sizeHint() const override { return {_size, _size}; }

protected:
    void paintEvent(QPaintEvent*) override;
    void showEvent(QShowEvent*) override;
    void hideEvent(QHideEvent*) override;

private:
    int _size;
    QVariantAnimation* _spin;
};

// "Save attachment": a save dialog for any file type that suggests the attachment's name. Opened
// with open(); replacing an existing file is confirmed without a nested event loop.
class SaveAttachmentDialog : public QFileDialog {
    Q_OBJECT
public:
    SaveAttachmentDialog(const QString& fileName, QWidget* parent);
    // Where the dialog opens: the last folder saved to in this run, else Downloads, else home.
    static QString startFolder();
    // The file chosen, once the dialog was accepted.
    QString chosenFile() const { return _chosen; }

public Q_SLOTS:
    void accept() override;

private:
    QString _confirmed;
    QString _chosen;
};

} // namespace vostel::ui::detail
