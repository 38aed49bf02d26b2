// What a stop does in each phase of a backup and a restore: the rule both front-ends follow.

#include "core/stop_policy.h"

#include <QtTest>

using namespace orvanta;

Q_DECLARE_METATYPE(orvanta::Operation)
Q_DECLARE_METATYPE(orvanta::Phase)
Q_DECLARE_METATYPE(orvanta::StopRule)

class TestStopPolicy : public QObject {
    Q_OBJECT

private slots:
    void the_rule_follows_the_phase_data() {
        QTest::addColumn<Operation>("operation");
        QTest::addColumn<Phase>("phase");
        QTest::addColumn<StopRule>("rule");
        QTest::newRow("nothing runs") << Operation::None << Phase::Idle << StopRule::EndNow;
        QTest::newRow("backup starting")
            << Operation::Backup << Phase::Idle << StopRule::StopAtNextChunk;
        QTest::newRow("backup connecting")
            << Operation::Backup << Phase::Connecting << StopRule::StopAtNextChunk;
        QTest::newRow("backup reading")
            << Operation::Backup << Phase::Reading << StopRule::StopAtNextChunk;
        QTest::newRow("backup checking")
            << Operation::Backup << Phase::Verifying << StopRule::Finishes;
        QTest::newRow("backup ended") << Operation::Backup << Phase::Done << StopRule::Ended;
        QTest::newRow("restore connecting")
            << Operation::Restore << Phase::Connecting << StopRule::StopBeforeFlashChanges;
        QTest::newRow("restore starting the stub")
            << Operation::Restore << Phase::Stub << StopRule::StopBeforeFlashChanges;
        QTest::newRow("restore erasing")
            << Operation::Restore << Phase::Erasing << StopRule::ConfirmThenStopAfterRegion;
        QTest::newRow("restore writing")
            << Operation::Restore << Phase::Writing << StopRule::ConfirmThenStopAfterRegion;
        QTest::newRow("restore checking")
            << Operation::Restore << Phase::Verifying << StopRule::Finishes;
        QTest::newRow("restore failed") << Operation::Restore << Phase::Failed << StopRule::Ended;
    }
    void the_rule_follows_the_phase() {
        QFETCH(Operation, operation);
        QFETCH(Phase, phase);
        QFETCH(StopRule, rule);
        QCOMPARE(stop_rule(operation, phase), rule);
    }

    void the_flash_may_change_from_the_erase_on() {
        for (const Phase phase : {Phase::Idle, Phase::Connecting, Phase::Stub, Phase::Reading})
            QVERIFY(!restore_may_change_flash(phase));
        for (const Phase phase : {Phase::Erasing, Phase::Writing, Phase::Verifying})
            QVERIFY(restore_may_change_flash(phase));
    }
};

QTEST_APPLESS_MAIN(TestStopPolicy)
#include "test_stop_policy.moc"
