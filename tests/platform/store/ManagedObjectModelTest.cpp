#include "platform/store/ManagedObjectModel.h"
#include "core/model/UserListModel.h"
#include "platform/store/ManagedObject.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

// Every name of every entity's layout is found at its own position, through inheritance and
// the table's growth; names that are not there (a prefix, another case, one more character,
// empty) are not found.
TEST(ManagedObjectModelTest, NameIndexFindsEveryPositionAndNothingElse) {
    const ManagedObjectModel &model = UserListModel::model();
    for (const EntityDescription *entity : model.entities()) {
        SCOPED_TRACE(entity->name.toStdString());
        const ManagedObjectModel::Layout *layout = model.layout(entity->name);
        ASSERT_NE(layout, nullptr);
        EXPECT_EQ(model.entity(entity->name), entity);
        for (qsizetype i = 0; i < layout->attributes.size(); ++i)
            EXPECT_EQ(layout->attributeIndex.find(layout->attributes.at(i).name), i);
        for (qsizetype i = 0; i < layout->relationships.size(); ++i)
            EXPECT_EQ(layout->relationshipIndex.find(layout->relationships.at(i).name), i);
        for (const QString &missing : {QStringLiteral("user"), QStringLiteral("USERID"),
                                       QStringLiteral("userIdx"), QString(), QStringLiteral("log_")}) {
            const bool declared = std::any_of(layout->attributes.cbegin(), layout->attributes.cend(),
                                              [&](const AttributeDescription &a) { return a.name == missing; }) ||
                                  std::any_of(layout->relationships.cbegin(), layout->relationships.cend(),
                                              [&](const RelationshipDescription &r) { return r.name == missing; });
            if (declared) continue;
            EXPECT_EQ(layout->attributeIndex.find(missing), -1) << missing.toStdString();
            EXPECT_EQ(layout->relationshipIndex.find(missing), -1) << missing.toStdString();
        }
    }
    EXPECT_EQ(model.entity(QStringLiteral("Nobody")), nullptr);
    EXPECT_EQ(model.layout(QStringLiteral("Nobody")), nullptr);

    NameIndex index;
    EXPECT_EQ(index.find(u"a"), -1);
    for (int i = 0; i < 200; ++i) index.insert(QString::number(i), i);
    index.insert(QStringLiteral("7"), 70); // a name given again takes the new position
    for (int i = 0; i < 200; ++i) EXPECT_EQ(index.find(QString::number(i)), i == 7 ? 70 : i) << i;
    EXPECT_EQ(index.find(u"200"), -1);
    // Names alike in length, first, middle and last character are still told apart.
    NameIndex alike;
    alike.insert(QStringLiteral("tsClientIP"), 1);
    alike.insert(QStringLiteral("tsCxientIP"), 2);
    alike.insert(QStringLiteral("tsClienxIP"), 3);
    EXPECT_EQ(alike.find(u"tsClientIP"), 1);
    EXPECT_EQ(alike.find(u"tsCxientIP"), 2);
    EXPECT_EQ(alike.find(u"tsClienxIP"), 3);
    EXPECT_EQ(alike.find(u"tsCxxentIP"), -1);
}

// A key serves objects of several layouts one after another: it answers each with that layout's
// position, also after it served another, and -1 where there is no such attribute.
TEST(ManagedObjectModelTest, AnAttributeKeyAnswersEachLayoutWithItsOwnPosition) {
    ManagedObjectModel model;
    EntityDescription a;
    a.name = QStringLiteral("A");
    a.table = QStringLiteral("a");
    a.attributes = {{QStringLiteral("x")}, {QStringLiteral("y")}};
    EntityDescription b = a;
    b.name = QStringLiteral("B");
    b.table = QStringLiteral("b");
    b.attributes = {{QStringLiteral("y")}, {QStringLiteral("z")}, {QStringLiteral("x")}};
    model.addEntity(a);
    model.addEntity(b);
    const ManagedObjectModel::Layout *la = model.layout(QStringLiteral("A"));
    const ManagedObjectModel::Layout *lb = model.layout(QStringLiteral("B"));
    AttributeKey x{u"x"};
    AttributeKey z{u"z"};
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(x.indexIn(la), 0);
        EXPECT_EQ(x.indexIn(la), 0);
        EXPECT_EQ(x.indexIn(lb), 2);
        EXPECT_EQ(z.indexIn(la), -1);
        EXPECT_EQ(z.indexIn(lb), 1);
        EXPECT_EQ(z.indexIn(la), -1);
    }
    EXPECT_EQ(x.indexIn(nullptr), -1);
    EXPECT_EQ(x.name(), QStringLiteral("x"));
    // Another model's layouts are told apart from these, whatever their addresses.
    ManagedObjectModel again;
    again.addEntity(b);
    EXPECT_EQ(x.indexIn(again.layout(QStringLiteral("B"))), 2);
    EXPECT_EQ(x.indexIn(la), 0);
}

} // namespace
