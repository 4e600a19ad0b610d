// The certificate details dialog: holder, issuer, validity, signature
// algorithm and serial number of one certificate in a two-column tree.
#pragma once

#include <QDialog>

class CertificateItem;
class QTreeWidget;

class CertificateInfoDialog : public QDialog {
    Q_OBJECT
public:
    explicit CertificateInfoDialog(QWidget* parent = nullptr);
    // Replaces the rows with the item's; the texts are copied.
    void showCertificateInfo(const CertificateItem* item);
    QTreeWidget* tree() const { return m_tree; }

private:
    QTreeWidget* m_tree;
};
