// Display names of object identifiers: the GM/T identifiers with their
// descriptive names, hash and signature identifiers with their hash's name.
#pragma once

#include <QMap>
#include <QString>

// Dotted OID text -> display name.
void initOIDMap(QMap<QString, QString>& map);
