#pragma once

#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

#include <string>

// Test documents are written as JSON text; these turn them into objects and back for messages.
inline QJsonObject jsonObject(const char *text)
{
    return QJsonDocument::fromJson(QByteArray(text)).object();
}

inline std::string jsonText(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact).toStdString();
}
