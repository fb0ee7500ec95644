#include "core/model/User.h"
#include "core/model/UserListModel.h"
#include "platform/store/ManagedObject.h"
#include "platform/store/ManagedObjectContext.h"

#include <QDateTime>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <algorithm>
#include <utility>
#include <vector>

namespace {

// Positions given values in a scattered order, past the first block's room and up to every
// position: each reads back its own value, the others none, also after the storage moved.
TEST(AttributeValuesTest, EachPositionKeepsItsOwnValue) {
    struct Case {
        const char *what;
        int count;
        std::vector<int> order;
        int reserved = 0; // room asked for before the values are set
    };
    const std::vector<Case> cases = {
        {"none", 25, {}},
        {"a few, backwards", 25, {20, 7, 3, 0}},
        {"past the first block", 25, {24, 1, 13, 5, 22, 9, 0, 17, 11, 3, 19, 7, 15, 2}},
        {"every one", 25, {12, 0, 24, 6, 18, 3, 21, 9,  15, 1, 23, 5, 17,
                           11, 2, 20, 8, 14, 4, 22, 10, 16, 7, 19, 13}},
        {"one position", 1, {0}},
        {"beyond the indexed size", 300, {299, 0, 150, 7}},
        {"more than reserved", 25, {3, 9, 1, 20, 5}, 3},
        {"as many as reserved", 25, {3, 9, 1, 20, 5}, 5},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        AttributeValues values(c.count);
        ASSERT_EQ(values.size(), c.count);
        if (c.reserved) values.reserve(c.reserved);
        for (int i : c.order) values[i] = QStringLiteral("v%1").arg(i);
        // Asking for a slot again finds the same one.
        for (int i : c.order) EXPECT_EQ(values[i].toString(), QStringLiteral("v%1").arg(i));
        AttributeValues moved(std::move(values));
        for (int i = 0; i < c.count; ++i) {
            const bool set = std::find(c.order.begin(), c.order.end(), i) != c.order.end();
            EXPECT_EQ(moved.at(i).isValid(), set) << i;
            if (set) {
                EXPECT_EQ(moved.at(i).toString(), QStringLiteral("v%1").arg(i)) << i;
            } else if (c.count < 255) {
                EXPECT_EQ(moved.find(i), nullptr) << i;
            }
        }
    }
}

// A user whose values were set in an order unlike the layout's is written and read back with
// each value in its own column.
TEST(AttributeValuesTest, ValuesSetOutOfOrderSurviveSaveAndReload) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("s.storedata"));
    const QDateTime seen = QDateTime::fromMSecsSinceEpoch(1700000000123, Qt::UTC);
    const QList<AttributeDescription> attributes =
        UserListModel::model().allAttributes(QStringLiteral("User"));
    const auto expected = [&](const AttributeDescription &a) -> QVariant {
        switch (a.type) {
        case AttributeType::String:
            return QStringLiteral("text of ") + a.name;
        case AttributeType::Boolean:
            return true;
        case AttributeType::Integer:
            return qint64(4242);
        case AttributeType::Date:
            return seen;
        default:
            return {};
        }
    };
    {
        ManagedObjectContext ctx(UserListModel::model());
        ASSERT_TRUE(ctx.open(path));
        User *user = ctx.insert<User>();
        ASSERT_TRUE(user);
        for (qsizetype i = attributes.size() - 1; i >= 0; --i)
            if (expected(attributes.at(i)).isValid())
                user->setValue(attributes.at(i).name, expected(attributes.at(i)));
        StoreError error;
        ASSERT_TRUE(ctx.save(&error)) << error.message.toStdString();
        // A change after the save is written to its own column too.
        user->setValue(QStringLiteral("ip"), QStringLiteral("10.0.0.9"));
        ASSERT_TRUE(ctx.save(&error)) << error.message.toStdString();
    }
    ManagedObjectContext ctx(UserListModel::model());
    ASSERT_TRUE(ctx.open(path));
    const QList<User *> users = ctx.fetch<User>([](const User *u) { return !u->userId().isEmpty(); });
    ASSERT_EQ(users.size(), 1);
    for (const AttributeDescription &a : attributes) {
        SCOPED_TRACE(a.name.toStdString());
        const QVariant want =
            a.name == QLatin1String("ip") ? QVariant(QStringLiteral("10.0.0.9")) : expected(a);
        if (!want.isValid()) continue;
        // Reading a user back takes it offline, which clears these.
        if (a.name == QLatin1String("status") || a.name == QLatin1String("userOffline") ||
            a.name == QLatin1String("idleTime"))
            continue;
        EXPECT_EQ(users.first()->value(a.name), want);
    }
}

} // namespace
