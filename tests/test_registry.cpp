// The production registry itself, the same table of cases against SQLite and against PostgreSQL.
#include <QDir>
#include <QFile>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

#include "registry/issueseries.h"
#include "registry/recorder.h"
#include "registry/registry.h"
#include "registry/registrycsv.h"
#include "registry/registryurl.h"
#include "support/registrybackend.h"

namespace {

BootInputs zr525()
{
    BootInputs in;
    in.model = QStringLiteral("Zr525");
    in.rdmId = 0x19;
    return in;
}

ProductionRun series(int first, int count, int week = 14)
{
    ProductionRun run;
    run.year = 26;
    run.period = week;
    run.firstSerial = first;
    run.count = count;
    return run;
}

} // namespace

class TestRegistry : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    QString m_url;
    QString m_backend;

    // The row's backend with an empty registry at m_url; false (the test skipped) when it is not available here.
    bool freshRegistry()
    {
        QFETCH(QString, backend);
        m_backend = backend;
        QString skip;
        m_url = RegistryBackend::freshUrl(backend, m_dir.path(), &skip);
        if (m_url.isEmpty())
            QTest::qSkip(qPrintable(skip), __FILE__, __LINE__);
        return !m_url.isEmpty();
    }

private slots:
    void schema_data() { RegistryBackend::addRows(); }
    // Created on first open, kept on the next, and a newer schema than this program's is refused untouched.
    void schema()
    {
        if (!freshRegistry())
            return;
        {
            Registry r;
            QVERIFY2(r.open(m_url), qPrintable(r.errorText()));
            QCOMPARE(r.schemaVersion(), Registry::kSchemaVersion);
            IssuedId id;
            id.deviceId = 0x19000001;
            id.model = QStringLiteral("Zr525");
            QVector<int> refused;
            QVERIFY2(r.insertNew({id}, &refused), qPrintable(r.errorText()));
        }
        {
            Registry r;
            QVERIFY2(r.open(m_url), qPrintable(r.errorText()));
            IssuedId found;
            QVERIFY(r.find(0x19000001, &found)); // the second open migrated nothing away
            QCOMPARE(r.schemaVersion(), Registry::kSchemaVersion);
        }
        {
            // Through a connection of our own, as a newer program would leave it.
            QSqlDatabase db = QSqlDatabase::addDatabase(m_backend == QLatin1String("sqlite") ? QStringLiteral("QSQLITE")
                                                                                              : QStringLiteral("QPSQL"),
                                                        QStringLiteral("schema-bump"));
            if (m_backend == QLatin1String("sqlite")) {
                db.setDatabaseName(m_url);
            } else {
                const QUrl u(m_url);
                db.setHostName(u.host());
                db.setPort(u.port());
                db.setUserName(u.userName());
                db.setDatabaseName(u.path().mid(1));
            }
            QVERIFY(db.open());
            QSqlQuery q(db);
            QVERIFY(q.exec(QStringLiteral("UPDATE zr_meta SET value = '99' WHERE key = 'schema_version'")));
            db.close();
        }
        QSqlDatabase::removeDatabase(QStringLiteral("schema-bump"));
        Registry refused;
        QVERIFY(!refused.open(m_url));
        QVERIFY2(refused.errorText().contains(QLatin1String("schema version 99")), qPrintable(refused.errorText()));
    }

    void reserveAndConfirm_data() { RegistryBackend::addRows(); }
    // A reserved series blocks an overlapping one whole; a failed image frees its ID; a reservation that was never
    // confirmed stays visible as reserved.
    void reserveAndConfirm()
    {
        if (!freshRegistry())
            return;
        Recorder recorder(m_url, QStringLiteral("bench-a"), m_dir.filePath(QStringLiteral("spool.jsonl")));
        IssueSeries first(recorder, zr525(), series(40, 10));
        QCOMPARE(first.reserve(false), IssueSeries::Check::Reserved);
        for (int serial = 40; serial < 50; ++serial) // serial 45 could not be written
            first.imageWritten(serial, QStringLiteral("Zr525/%1.bin").arg(serial), QByteArray("image"), serial != 45);
        first.finish();

        Registry *r = recorder.registry();
        IssuedId id;
        QVERIFY(r->find(productionWord(SerialScheme::New, 0x19, 26, 14, 44), &id));
        QVERIFY(id.written);
        QCOMPARE(id.serialText, QStringLiteral("26140044"));
        QCOMPARE(id.file, QStringLiteral("Zr525/44.bin"));
        QCOMPARE(id.sha256, QStringLiteral("6105d6cc76af400325e94d588ce511be5bfdbb73b437dc51eca43917d7a43e3d"));
        QCOMPARE(id.bench, QStringLiteral("bench-a"));
        QVERIFY(!r->find(productionWord(SerialScheme::New, 0x19, 26, 14, 45), &id)); // the failed write is free

        // 48..52 overlaps 48 and 49: nothing of it is reserved, 50..52 included.
        IssueSeries overlap(recorder, zr525(), series(48, 5));
        QCOMPARE(overlap.reserve(false), IssueSeries::Check::Reused);
        QCOMPARE(overlap.collisionRange(), QStringLiteral("Zr525 26140048..26140049"));
        QVERIFY(!r->find(productionWord(SerialScheme::New, 0x19, 26, 14, 50), &id));

        // The same serial numbers in another week, or of the old scheme, are other IDs.
        IssueSeries otherWeek(recorder, zr525(), series(40, 10, 15));
        QCOMPARE(otherWeek.reserve(false), IssueSeries::Check::Reserved);
        // Never confirmed (the process died between): the IDs stay taken and show as reserved.
        QVERIFY(r->find(productionWord(SerialScheme::New, 0x19, 26, 15, 41), &id));
        QVERIFY(!id.written);
        QCOMPARE(IssueSeries(recorder, zr525(), series(41, 1, 15)).reserve(false), IssueSeries::Check::Reused);
    }

    void reissue_data() { RegistryBackend::addRows(); }
    // Writing issued IDs again on purpose keeps the earlier image in the reissue history.
    void reissue()
    {
        if (!freshRegistry())
            return;
        Recorder recorder(m_url, QStringLiteral("bench-a"), m_dir.filePath(QStringLiteral("spool.jsonl")));
        IssueSeries first(recorder, zr525(), series(0, 2));
        QCOMPARE(first.reserve(false), IssueSeries::Check::Reserved);
        first.imageWritten(0, QStringLiteral("old0.bin"), "a", true);
        first.imageWritten(1, QStringLiteral("old1.bin"), "a", true);
        first.finish();

        IssueSeries again(recorder, zr525(), series(1, 2));
        QCOMPARE(again.reserve(true), IssueSeries::Check::Reserved);
        QCOMPARE(again.collisions().size(), 1);
        again.imageWritten(1, QStringLiteral("new1.bin"), "b", true);
        again.imageWritten(2, QStringLiteral("new2.bin"), "b", true);
        again.finish();

        Registry *r = recorder.registry();
        IssuedId id;
        QVERIFY(r->find(productionWord(SerialScheme::New, 0x19, 26, 14, 1), &id));
        QCOMPARE(id.file, QStringLiteral("new1.bin"));
        QCOMPARE(id.reissues, 1);
        QVERIFY(r->find(productionWord(SerialScheme::New, 0x19, 26, 14, 2), &id));
        QCOMPARE(id.reissues, 0);
        QVERIFY(r->find(productionWord(SerialScheme::New, 0x19, 26, 14, 0), &id));
        QCOMPARE(id.file, QStringLiteral("old0.bin"));
    }

    void nextSerial_data() { RegistryBackend::addRows(); }
    // --next continues after the highest issued serial number of the same model, scheme, year and week.
    void nextSerial()
    {
        if (!freshRegistry())
            return;
        Recorder recorder(m_url, QStringLiteral("b"), m_dir.filePath(QStringLiteral("spool.jsonl")));
        Registry *r = recorder.registry();
        QVERIFY(r);
        QCOMPARE(r->nextSerial(QStringLiteral("Zr525"), QStringLiteral("new"), 26, 14), 0);
        IssueSeries a(recorder, zr525(), series(100, 20));
        QCOMPARE(a.reserve(false), IssueSeries::Check::Reserved);
        QCOMPARE(r->nextSerial(QStringLiteral("Zr525"), QStringLiteral("new"), 26, 14), 120);
        QCOMPARE(r->nextSerial(QStringLiteral("Zr525"), QStringLiteral("new"), 26, 15), 0);
        QCOMPARE(r->nextSerial(QStringLiteral("Zr501"), QStringLiteral("new"), 26, 14), 0);
        QCOMPARE(r->nextSerial(QStringLiteral("Zr525"), QStringLiteral("old"), 26, 14), 0);
    }

    void upgradeRecords_data() { RegistryBackend::addRows(); }
    // Upgrade records round-trip with every field, in time order.
    void upgradeRecords()
    {
        if (!freshRegistry())
            return;
        Registry r;
        QVERIFY2(r.open(m_url), qPrintable(r.errorText()));
        UpgradeRecord u;
        u.time = QDateTime(QDate(2026, 12, 9), QTime(10, 0, 0, 250), Qt::UTC);
        u.bench = QStringLiteral("line-2");
        u.cableSerial = QStringLiteral("FT4X9Z");
        u.deviceId = 0x19D0002A;
        u.model = QStringLiteral("Zr525");
        u.bootVersion = QStringLiteral("BL 1.07");
        u.file = QStringLiteral("Zr525_v1.23.upg");
        u.crc = 0xBEEF;
        u.sha256 = QString(64, QLatin1Char('a'));
        u.fast = true;
        u.result = QStringLiteral("done");
        u.durationMs = 12345;
        UpgradeRecord earlier = u;
        earlier.time = u.time.addDays(-1);
        earlier.fast = false;
        earlier.result = QStringLiteral("failed");
        QVERIFY(r.recordUpgrade(u));
        QVERIFY(r.recordUpgrade(earlier));
        const QVector<UpgradeRecord> rows = r.upgrades(0x19D0002A);
        QCOMPARE(rows.size(), 2);
        QCOMPARE(rows.at(0).result, QStringLiteral("failed"));
        QVERIFY(!rows.at(0).fast);
        const UpgradeRecord &got = rows.at(1);
        QCOMPARE(got.time, u.time);
        QCOMPARE(got.bench, u.bench);
        QCOMPARE(got.cableSerial, u.cableSerial);
        QCOMPARE(got.model, u.model);
        QCOMPARE(got.bootVersion, u.bootVersion);
        QCOMPARE(got.file, u.file);
        QCOMPARE(got.crc, u.crc);
        QCOMPARE(got.sha256, u.sha256);
        QVERIFY(got.fast);
        QCOMPARE(got.durationMs, u.durationMs);
        QVERIFY(r.upgrades(0x19D0002B).isEmpty());
    }

    void spool_data() { RegistryBackend::addRows(); }
    // Records made while the registry is away wait in the spool, are reported once, and are written at the next
    // successful open; records meant for another registry stay in the spool.
    void spool()
    {
        QFETCH(QString, backend);
        QString skip;
        const QString url = RegistryBackend::unreachableUrl(backend, m_dir.path(), &skip);
        if (url.isEmpty())
            QSKIP(qPrintable(skip));
        const QString spoolPath = m_dir.filePath(QStringLiteral("spool-%1.jsonl").arg(backend));
        RegistrySpool(spoolPath).add(QStringLiteral("elsewhere.sqlite"), UpgradeRecord());
        {
            Recorder away(url, QStringLiteral("b"), spoolPath);
            UpgradeRecord u;
            u.deviceId = 0x19D00001;
            u.result = QStringLiteral("done");
            away.recordUpgrade(u);
            IssueSeries s(away, zr525(), series(7, 1));
            QCOMPARE(s.reserve(false), IssueSeries::Check::Unrecorded);
            s.imageWritten(7, QStringLiteral("Zr525/7.bin"), "x", true);
            s.finish();
            away.recordUpgrade(u);
            const QString notice = away.takeNotice();
            QVERIFY2(notice.contains(url) && notice.contains(spoolPath), qPrintable(notice));
            QVERIFY(away.takeNotice().isEmpty()); // once
            QCOMPARE(away.spool().pending(url), 3);
        }
        RegistryBackend::makeReachable(backend, url);
        Recorder back(url, QStringLiteral("b"), spoolPath);
        Registry *r = back.registry();
        QVERIFY2(r, qPrintable(back.takeNotice()));
        QCOMPARE(r->upgrades(0x19D00001).size(), 2);
        IssuedId id;
        QVERIFY(r->find(productionWord(SerialScheme::New, 0x19, 26, 14, 7), &id));
        QVERIFY(id.written);
        QCOMPARE(back.spool().pending(url), 0);
        QCOMPARE(back.spool().pending(QStringLiteral("elsewhere.sqlite")), 1);
    }

    // CSV: quoting survives a round trip; lines a spreadsheet gets wrong are named by number.
    void csv()
    {
        IssuedId id;
        id.deviceId = 0x0379C02A;
        id.model = QStringLiteral("Zr501");
        id.scheme = QStringLiteral("new");
        id.year = 26;
        id.period = 14;
        id.serial = 42;
        id.serialText = QStringLiteral("26140042");
        id.file = QStringLiteral("dir, with \"quotes\"/a.bin");
        id.sha256 = QString(64, QLatin1Char('a'));
        id.time = QDateTime(QDate(2026, 4, 1), QTime(8, 0), Qt::UTC);
        id.bench = QStringLiteral("b1");
        id.written = true;
        const CsvRows back = issuedFromCsv(issuedToCsv({id}), QStringLiteral("other"));
        QVERIFY(back.problems.isEmpty());
        QCOMPARE(back.rows.size(), 1);
        QCOMPARE(back.rows.at(0).file, id.file);
        QCOMPARE(back.rows.at(0).time, id.time);
        QCOMPARE(back.rows.at(0).bench, id.bench);

        // A spreadsheet with only the two required columns: the rest comes from the ID.
        const CsvRows sheet = issuedFromCsv("Model,Device_ID\r\nZr501,0x0379C02A\r\nZr525,zz\r\n,0x0379C02B\n",
                                            QStringLiteral("seed"));
        QCOMPARE(sheet.rows.size(), 1);
        QCOMPARE(sheet.rows.at(0).serialText, QStringLiteral("26140042"));
        QCOMPARE(sheet.rows.at(0).scheme, QStringLiteral("new"));
        QCOMPARE(sheet.rows.at(0).bench, QStringLiteral("seed"));
        QCOMPARE(sheet.lines, QVector<int>{2});
        QCOMPARE(sheet.problems, QStringList({QStringLiteral("line 3: 'zz' is not a device ID"),
                                              QStringLiteral("line 4: no model")}));
    }

    // Export and import agree on what a spreadsheet mangles: quoted line breaks, and cells a spreadsheet would
    // run as formulas, which go out with a leading apostrophe and come back without it.
    void csvRoundTrip()
    {
        IssuedId id;
        id.deviceId = 0x0379C02A;
        id.model = QStringLiteral("Zr501");
        id.scheme = QStringLiteral("new");
        id.year = 26;
        id.period = 14;
        id.serial = 42;
        id.serialText = QStringLiteral("26140042");
        id.file = QStringLiteral("two\nlines\r\nand, \"quotes\".bin");
        id.time = QDateTime(QDate(2026, 4, 1), QTime(8, 0), Qt::UTC);
        id.written = true;
        QVector<IssuedId> ids;
        for (const char *bench : {"=HYPERLINK(\"x\")", "+1", "-2", "@SUM(A1)", "'quoted", "plain"}) {
            id.bench = QString::fromLatin1(bench);
            ids << id;
            ++id.deviceId;
            ++id.serial;
            id.serialText = serialString(26, 14, id.serial);
        }
        const QByteArray csv = issuedToCsv(ids);
        for (const char *cell : {"\"'=HYPERLINK", ",'+1,", ",'-2,", ",'@SUM", ",''quoted,", ",plain,"})
            QVERIFY2(csv.contains(cell), cell);
        const CsvRows back = issuedFromCsv(csv, QStringLiteral("other"));
        QCOMPARE(back.problems, QStringList());
        QCOMPARE(back.rows.size(), ids.size());
        for (int i = 0; i < ids.size(); ++i) {
            QCOMPARE(back.rows.at(i).bench, ids.at(i).bench);
            QCOMPARE(back.rows.at(i).file, ids.at(i).file);
        }
        QCOMPARE(back.lines, (QVector<int>{2, 5, 8, 11, 14, 17})); // each record spans three lines
    }

    void csvRefused_data()
    {
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<QString>("problem");
        QTest::newRow("RDM of another model") << QByteArray("0x1979C02A,Zr501,,,,,")
                                              << QStringLiteral("carries RDM identifier 25, not that of Zr501");
        QTest::newRow("unknown model") << QByteArray("0x0379C02A,Zr999,,,,,") << QStringLiteral("not a model");
        QTest::newRow("serial disagrees") << QByteArray("0x0379C02A,Zr501,new,26,14,43,")
                                          << QStringLiteral("disagrees with new scheme, year 26, week 14, serial 43");
        QTest::newRow("week disagrees") << QByteArray("0x0379C02A,Zr501,,26,15,,")
                                        << QStringLiteral("disagrees with new scheme, year 26, week 15");
        QTest::newRow("serial text disagrees") << QByteArray("0x0379C02A,Zr501,,,,,26140043")
                                               << QStringLiteral("serial text '26140043' disagrees");
        QTest::newRow("year not a number") << QByteArray("0x0379C02A,Zr501,new,2x,14,42,")
                                           << QStringLiteral("year '2x' is not a number");
        QTest::newRow("serial out of range") << QByteArray("0x0379C02A,Zr501,new,26,14,9000,")
                                             << QStringLiteral("serial '9000' is not a number from 0 to 8191");
        QTest::newRow("scheme unknown") << QByteArray("0x0379C02A,Zr501,week,,,,")
                                        << QStringLiteral("scheme 'week' is neither new nor old");
        QTest::newRow("field too long") << QByteArray("0x0379C02A,Zr501,,,,,,") + QByteArray(5000, 'f')
                                        << QStringLiteral("a field is longer than 4096 bytes");
        QTest::newRow("quote left open") << QByteArray("0x0379C02A,Zr501,\"new,,,,")
                                         << QStringLiteral("a quoted field is not closed");
        QTest::newRow("bad hash") << QByteArray("0x0379C02A,Zr501,,,,,,f.bin,xyz")
                                  << QStringLiteral("sha256 'xyz' is not 64 hexadecimal digits");
    }
    // Every field is checked, and a refused line is named by its number (line 3: a good line comes first).
    void csvRefused()
    {
        QFETCH(QByteArray, line);
        QFETCH(QString, problem);
        const QByteArray csv = "device_id,model,scheme,year,period,serial,serial_text,file,sha256\n"
                               "0x0379C02B,Zr501,new,26,14,43,26140043,,\n"
                               + line + "\n";
        const CsvRows rows = issuedFromCsv(csv, QStringLiteral("b"));
        QCOMPARE(rows.rows.size(), 1);
        QCOMPARE(rows.problems.size(), 1);
        QVERIFY2(rows.problems.at(0).startsWith(QLatin1String("line 3: ")), qPrintable(rows.problems.at(0)));
        QVERIFY2(rows.problems.at(0).contains(problem), qPrintable(rows.problems.at(0)));
    }

    void urls_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("keywords"); // "key=value key=value", or the SQLite path
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("shown");
        const int pg = RegistryLocation::Postgres, lite = RegistryLocation::Sqlite, bad = RegistryLocation::Invalid;
        QTest::newRow("full") << "postgresql://zr:pw@db.line:5433/reg?sslmode=require" << pg
                              << "user=zr host=db.line port=5433 dbname=reg sslmode=require" << "pw"
                              << "postgresql://zr:***@db.line:5433/reg?sslmode=require";
        QTest::newRow("short scheme") << "postgres://zr@db/reg" << pg << "user=zr host=db dbname=reg" << ""
                                      << "postgres://zr@db/reg";
        QTest::newRow("socket parameter") << "postgresql:///reg?host=/run/postgresql" << pg
                                          << "dbname=reg host=/run/postgresql" << "" << "postgresql:///reg?host=/run/postgresql";
        QTest::newRow("socket encoded") << "postgresql://%2Frun%2Fpostgresql/reg" << pg
                                        << "host=/run/postgresql dbname=reg" << "" << "postgresql://%2Frun%2Fpostgresql/reg";
        QTest::newRow("service") << "postgresql://?service=line" << pg << "service=line" << "" << "postgresql://?service=line";
        QTest::newRow("two hosts") << "postgresql://a:5432,b/reg" << pg << "host=a,b port=5432, dbname=reg" << ""
                                   << "postgresql://a:5432,b/reg";
        QTest::newRow("password parameter") << "postgresql://zr@db/reg?password=p%40ss&sslmode=disable" << pg
                                            << "user=zr host=db dbname=reg sslmode=disable" << "p@ss"
                                            << "postgresql://zr@db/reg?password=***&sslmode=disable";
        QTest::newRow("sqlite scheme") << "sqlite:/var/zr/reg" << lite << "/var/zr/reg" << "" << "sqlite:/var/zr/reg";
        QTest::newRow("sqlite file") << "line/registry.sqlite" << lite << "line/registry.sqlite" << "" << "line/registry.sqlite";
        QTest::newRow("db file") << "reg.DB" << lite << "reg.DB" << "" << "reg.DB";
        QTest::newRow("postgresq") << "postgresq://zr:secret@db/reg" << bad << "" << "" << "postgresq://zr:***@db/reg";
        QTest::newRow("one slash") << "postgresql:/zr:secret@db/reg" << bad << "" << "" << "postgresql:/zr:***@db/reg";
        QTest::newRow("pg") << "pg://zr:secret@db/reg" << bad << "" << "" << "pg://zr:***@db/reg";
        QTest::newRow("upper case") << "POSTGRESQL://zr:secret@db/reg" << bad << "" << "" << "POSTGRESQL://zr:***@db/reg";
        QTest::newRow("leading space") << " postgresql://zr:secret@db/reg" << bad << "" << ""
                                       << " postgresql://zr:***@db/reg";
        QTest::newRow("plain name") << "registry" << bad << "" << "" << "registry";
        QTest::newRow("bad port") << "postgresql://db:54x/reg" << bad << "" << "" << "postgresql://db:54x/reg";
    }
    // The accepted forms taken apart, everything else refused; the password is never in the shown text.
    void urls()
    {
        QFETCH(QString, url);
        QFETCH(int, kind);
        QFETCH(QString, keywords);
        QFETCH(QString, password);
        QFETCH(QString, shown);
        const RegistryLocation location = parseRegistryUrl(url);
        QCOMPARE(int(location.kind), kind);
        QCOMPARE(maskedRegistryUrl(url), shown);
        QVERIFY(!location.error.contains(QLatin1String("secret")));
        if (kind == RegistryLocation::Invalid) {
            QVERIFY2(location.error.contains(QLatin1String("accepted: postgresql://")), qPrintable(location.error));
            return;
        }
        QCOMPARE(location.password, password);
        if (kind == RegistryLocation::Sqlite) {
            QCOMPARE(location.sqlitePath, keywords);
            return;
        }
        QStringList pairs;
        for (const auto &pair : location.keywords)
            pairs << pair.first + QLatin1Char('=') + pair.second;
        QCOMPARE(pairs.join(QLatin1Char(' ')), keywords);
    }

    // The URL the spool keeps and the full program is handed: everything but the password.
    void urlWithoutPassword()
    {
        QString password;
        QCOMPARE(registryUrlWithoutPassword(QStringLiteral("postgresql://zr:s%2Fcret@db:5433/reg"), &password),
                 QStringLiteral("postgresql://zr@db:5433/reg"));
        QCOMPARE(password, QStringLiteral("s/cret"));
        QCOMPARE(registryUrlWithoutPassword(QStringLiteral("postgresql://zr@db/reg?password=x&sslmode=require"), &password),
                 QStringLiteral("postgresql://zr@db/reg?sslmode=require"));
        QCOMPARE(password, QStringLiteral("x"));
        QCOMPARE(registryUrlWithoutPassword(QStringLiteral("postgresql://db/reg?sslmode=require&password=y"), &password),
                 QStringLiteral("postgresql://db/reg?sslmode=require"));
        QCOMPARE(password, QStringLiteral("y"));
        QCOMPARE(registryUrlWithoutPassword(QStringLiteral("postgresql://db/reg?password=z"), &password),
                 QStringLiteral("postgresql://db/reg"));
        QCOMPARE(registryUrlWithoutPassword(QStringLiteral("line/registry.sqlite"), &password),
                 QStringLiteral("line/registry.sqlite"));
        QCOMPARE(password, QString());
    }

    // libpq's URI reaches libpq whole: a socket folder as host= parameter, the port and sslmode as parameters.
    void postgresSocketUrl()
    {
        QString skip;
        const QString tcp = RegistryBackend::freshUrl(QStringLiteral("postgresql"), m_dir.path(), &skip);
        QFile cluster(qEnvironmentVariable("ZR_TEST_POSTGRES_DIR") + QStringLiteral("/cluster"));
        if (tcp.isEmpty() || !cluster.open(QIODevice::ReadOnly))
            QSKIP("needs the test PostgreSQL server that CTest starts (its socket folder)");
        const QUrl u(tcp);
        const QString url = QStringLiteral("postgresql://%1@%2?host=%3&port=%4&sslmode=disable&connect_timeout=7")
                                .arg(u.userName(), u.path(), QString::fromUtf8(cluster.readAll()).trimmed())
                                .arg(u.port());
        Registry r;
        QVERIFY2(r.open(url), qPrintable(r.errorText()));
        QVERIFY(r.isPostgres());
        QVector<int> refused;
        IssuedId id;
        id.deviceId = 0x0379C02A;
        QVERIFY2(r.insertNew({id}, &refused), qPrintable(r.errorText()));
        Registry overTcp;
        QVERIFY(overTcp.open(tcp));
        QVERIFY(overTcp.find(0x0379C02A, &id)); // the same database

        // A service of a service file (PGSERVICEFILE): where a line keeps host, port, user and password.
        QFile services(m_dir.filePath(QStringLiteral("pg_service.conf")));
        QVERIFY(services.open(QIODevice::WriteOnly));
        services.write(QStringLiteral("[zrline]\nhost=%1\nport=%2\nuser=%3\ndbname=%4\n")
                           .arg(u.host()).arg(u.port()).arg(u.userName(), u.path().mid(1)).toUtf8());
        services.close();
        qputenv("PGSERVICEFILE", services.fileName().toUtf8());
        Registry byService;
        const bool opened = byService.open(QStringLiteral("postgresql://?service=zrline"));
        qunsetenv("PGSERVICEFILE");
        QVERIFY2(opened, qPrintable(byService.errorText()));
        QVERIFY(byService.find(0x0379C02A, &id));
    }

    // A mistyped URL opens nothing and creates nothing (no SQLite file named after it, password and all).
    void mistypedUrlCreatesNothing()
    {
        QTemporaryDir cwd;
        const QString before = QDir::currentPath();
        QVERIFY(QDir::setCurrent(cwd.path()));
        for (const char *url : {"postgresq://zr:secret@db/reg", "postgresql:/zr:secret@db/reg", "pg://zr:secret@db/reg",
                                "POSTGRESQL://zr:secret@db/reg", " postgresql://zr:secret@db/reg"}) {
            Registry r;
            QVERIFY(!r.open(QString::fromLatin1(url)));
            QVERIFY2(!r.errorText().contains(QLatin1String("secret")), qPrintable(r.errorText()));
        }
        QDir::setCurrent(before);
        QCOMPARE(QDir(cwd.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList());
    }

    // The SQLite registry and the spool are readable by their owner only, in folders made for them alone.
    void privateFiles()
    {
#ifndef Q_OS_UNIX
        QSKIP("owner-only modes are the POSIX ones");
#endif
        const QString folder = m_dir.filePath(QStringLiteral("private/zr"));
        Registry r;
        QVERIFY2(r.open(folder + QStringLiteral("/registry.sqlite")), qPrintable(r.errorText()));
        RegistrySpool spool(folder + QStringLiteral("/spool/registry-spool.jsonl"));
        QVERIFY(spool.add(QStringLiteral("x.sqlite"), UpgradeRecord()));
        const auto owner = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
        const auto everyone = QFileDevice::ReadGroup | QFileDevice::ReadOther | QFileDevice::WriteGroup
                              | QFileDevice::WriteOther | QFileDevice::ExeGroup | QFileDevice::ExeOther;
        for (const QString &file : {folder + QStringLiteral("/registry.sqlite"), spool.path()}) {
            QVERIFY2((QFile::permissions(file) & owner) == owner, qPrintable(file));
            QVERIFY2(!(QFile::permissions(file) & everyone), qPrintable(file));
        }
        for (const QString &dir : {m_dir.filePath(QStringLiteral("private")), folder, folder + QStringLiteral("/spool")})
            QVERIFY2(!(QFile::permissions(dir) & everyone), qPrintable(dir));
    }

    void spoolReplaysOnce_data() { RegistryBackend::addRows(); }
    // A spool replayed a second time (a flush that died before it could empty the file, or a copy) writes nothing
    // twice: every record carries an ID the registry keeps unique.
    void spoolReplaysOnce()
    {
        if (!freshRegistry())
            return;
        const QString spoolPath = m_dir.filePath(QStringLiteral("replay-%1.jsonl").arg(m_backend));
        RegistrySpool spool(spoolPath);
        UpgradeRecord u;
        u.deviceId = 0x0379C02A;
        u.result = QStringLiteral("done");
        for (int i = 0; i < 3; ++i)
            QVERIFY(spool.add(m_url, u));
        IssuedId id;
        id.deviceId = 0x0379C02A;
        id.model = QStringLiteral("Zr501");
        id.serialText = QStringLiteral("26140042");
        id.file = QStringLiteral("Zr525/a.bin");
        QVERIFY(spool.add(m_url, id));
        QFile::remove(spoolPath + QStringLiteral(".copy"));
        QVERIFY(QFile::copy(spoolPath, spoolPath + QStringLiteral(".copy")));
        for (int replay = 0; replay < 2; ++replay) {
            Recorder recorder(m_url, QStringLiteral("b"), spoolPath);
            Registry *r = recorder.registry();
            QVERIFY(r);
            QCOMPARE(r->upgrades(0x0379C02A).size(), 3);
            IssuedId found;
            QVERIFY(r->find(0x0379C02A, &found));
            QCOMPARE(found.reissues, 0);
            QCOMPARE(recorder.takeNotice(), QString()); // no reissue of itself
            QVERIFY(!QFile::exists(spoolPath));
            QVERIFY(QFile::copy(spoolPath + QStringLiteral(".copy"), spoolPath));
        }
    }

    // A record that reaches neither the registry nor the spool is said to be lost, never "kept".
    void spoolUnwritable()
    {
        QFile blocker(m_dir.filePath(QStringLiteral("plain-file")));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        Recorder away(m_dir.filePath(QStringLiteral("plain-file/registry.sqlite")), QStringLiteral("b"),
                      m_dir.filePath(QStringLiteral("plain-file/spool.jsonl")));
        UpgradeRecord u;
        u.deviceId = 0x0379C02A;
        away.recordUpgrade(u);
        QVERIFY(away.lostRecords());
        const QString notice = away.takeNotice();
        QVERIFY2(notice.contains(QLatin1String("the spool cannot be written either"))
                     && notice.contains(QLatin1String("the upgrade of 0x0379c02a is lost")),
                 qPrintable(notice));
        QVERIFY(!notice.contains(QLatin1String("records are kept")));
    }

    void lateReissueNamed_data() { RegistryBackend::addRows(); }
    // An image spooled offline whose ID was issued meanwhile is recorded as a reissue, and the notice names the
    // earlier issue; the history keeps both images.
    void lateReissueNamed()
    {
        if (!freshRegistry())
            return;
        const QString spoolPath = m_dir.filePath(QStringLiteral("late-%1.jsonl").arg(m_backend));
        Recorder online(m_url, QStringLiteral("bench-a"), spoolPath);
        IssueSeries first(online, zr525(), series(42, 1));
        QCOMPARE(first.reserve(false), IssueSeries::Check::Reserved);
        first.imageWritten(42, QStringLiteral("Zr525/first.bin"), "a", true);
        QVERIFY(first.finish());
        IssuedId offline;
        offline.deviceId = productionWord(SerialScheme::New, 0x19, 26, 14, 42);
        offline.model = QStringLiteral("Zr501");
        offline.serialText = QStringLiteral("26140042");
        offline.file = QStringLiteral("Zr525/offline.bin");
        offline.bench = QStringLiteral("bench-b");
        QVERIFY(RegistrySpool(spoolPath).add(m_url, offline));
        Recorder later(m_url, QStringLiteral("bench-b"), spoolPath);
        Registry *r = later.registry();
        QVERIFY(r);
        const QString notice = later.takeNotice();
        QVERIFY2(notice.contains(QLatin1String("Zr525/offline.bin")) && notice.contains(QLatin1String("issued before on"))
                     && notice.contains(QLatin1String("bench-a")) && notice.contains(QLatin1String("Zr525/first.bin")),
                 qPrintable(notice));
        const QVector<ReissueRecord> history = r->reissueHistory(offline.deviceId);
        QCOMPARE(history.size(), 1);
        QCOMPARE(history.at(0).previousFile, QStringLiteral("Zr525/first.bin"));
        QCOMPARE(history.at(0).file, QStringLiteral("Zr525/offline.bin"));
    }

    void reissueWhileWriting_data() { RegistryBackend::addRows(); }
    // A reissue never takes IDs another bench is writing at that moment (reserved, or claimed for a reissue, and
    // not yet confirmed); once confirmed they can be written again.
    void reissueWhileWriting()
    {
        if (!freshRegistry())
            return;
        const QString spoolPath = m_dir.filePath(QStringLiteral("busy.jsonl"));
        Recorder a(m_url, QStringLiteral("bench-a"), spoolPath), b(m_url, QStringLiteral("bench-b"), spoolPath),
            c(m_url, QStringLiteral("bench-c"), spoolPath);
        IssueSeries writing(a, zr525(), series(0, 3));
        QCOMPARE(writing.reserve(false), IssueSeries::Check::Reserved);
        IssueSeries again(b, zr525(), series(2, 2));
        QCOMPARE(again.reserve(true), IssueSeries::Check::Busy);
        QCOMPARE(again.collisionRange(), QStringLiteral("Zr525 26140002"));
        IssuedId id;
        QVERIFY(!b.registry()->find(productionWord(SerialScheme::New, 0x19, 26, 14, 3), &id)); // nothing reserved
        for (int serial = 0; serial < 3; ++serial)
            writing.imageWritten(serial, QStringLiteral("a%1.bin").arg(serial), "a", true);
        QVERIFY(writing.finish());

        QCOMPARE(again.reserve(true), IssueSeries::Check::Reserved);
        IssueSeries third(c, zr525(), series(1, 2));
        QCOMPARE(third.reserve(true), IssueSeries::Check::Busy); // 2 is claimed by bench-b's reissue
        again.imageWritten(2, QStringLiteral("b2.bin"), "b", true);
        again.imageWritten(3, QStringLiteral("b3.bin"), "b", true);
        QVERIFY(again.finish());
        QCOMPARE(third.reserve(true), IssueSeries::Check::Reserved);
        QVERIFY(c.registry()->find(productionWord(SerialScheme::New, 0x19, 26, 14, 2), &id));
        QCOMPARE(id.reissues, 1);
        QCOMPARE(id.claimedBy, QStringLiteral("bench-c"));
    }
};

QTEST_GUILESS_MAIN(TestRegistry)
#include "test_registry.moc"
