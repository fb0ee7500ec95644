#pragma once

#include "platform/store/ManagedObject.h"

// Base of every node of the user tree (users and groups). Abstract: never inserted itself.
class TreeItem : public ManagedObject {
public:
    static constexpr const char *EntityName = "TreeItem";

    QString name() const { return stringValue(nameKey); }
    virtual void setName(const QString &name) { setValue(nameKey, name); }
    bool isUser() const { return boolValue(isUserKey); }
    void setIsUser(bool isUser) { setValue(isUserKey, isUser); }

    // Transient: the name of the status image ("Offline", "Normal", "Away", "Dnd", "Group").
    QString icon() const { return m_icon; }
    void setIcon(const QString &icon);

    // Not in the model: the colour the name is drawn in (a colour name such as "grey"), empty
    // for the default.
    QString color() const { return m_color; }
    void setColor(const QString &color) { m_color = color; }

protected:
    // The attributes this class reads and sets, each with its position remembered.
    static constinit inline AttributeKey nameKey{u"name"};
    static constinit inline AttributeKey isUserKey{u"isUser"};

private:
    QString m_icon;
    QString m_color;
};
