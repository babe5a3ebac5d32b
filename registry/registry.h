// The production registry: a database of issued device IDs and device upgrades, SQLite or PostgreSQL.
#pragma once

#include <QSet>
#include <QString>
#include <QVector>

#include "registry/records.h"

class QSqlDatabase;
class QSqlQuery;

class Registry
{
public:
    static constexpr int kSchemaVersion = 1;

    // ZR_REGISTRY, else the SQLite file registry.sqlite in the user's data directory.
    static QString defaultUrl();
    static QString defaultDirectory();
    // The bench name recorded with every row: the host name.
    static QString hostBench();

    Registry();
    ~Registry();
    Registry(const Registry &) = delete;
    Registry &operator=(const Registry &) = delete;

    // postgresql://user[:password]@host[:port]/db, sqlite:PATH, or a plain SQLite file path. Creates the schema
    // on first use and migrates an older one. False with errorText() set.
    bool open(const QString &url);
    bool isOpen() const { return m_open; }
    QString url() const { return m_url; }
    QString errorText() const { return m_error; }
    bool isPostgres() const { return m_postgres; }
    int schemaVersion();

    // --- issued IDs ---
    enum class Reserve { Reserved, Collision, Error };
    // Reserves every ID of the series in one transaction. Collision when any is issued already (also when another
    // bench reserves it at the same moment): nothing is reserved and *collisions holds the rows in the way.
    // With `reissue` the issued ones are taken again and the reissue is recorded.
    Reserve reserve(const QVector<IssuedId> &ids, bool reissue, QVector<IssuedId> *collisions);
    // After the images: the written ones get file, SHA-256 and time; the reservations of the others are dropped
    // (a reissued row keeps its earlier image), so a failed write never burns an ID.
    bool confirm(const QVector<IssuedId> &written, const QVector<IssuedId> &failed);
    // Rows that hold any of these IDs.
    QVector<IssuedId> issuedAmong(const QVector<IssuedId> &ids);
    // The serial after the highest issued one of the model, scheme, year and week (month); 0 when none.
    int nextSerial(const QString &model, const QString &scheme, int year, int period);
    // Adds the rows in one transaction, except those whose ID is issued already or came earlier in `rows`: their
    // indexes go to *refused. False (nothing added) with errorText() on a database error.
    bool insertNew(const QVector<IssuedId> &rows, QVector<int> *refused);
    // A spooled image whose ID was issued meanwhile: recorded as a reissue.
    bool recordLateIssue(const IssuedId &id);

    bool find(quint32 deviceId, IssuedId *id);
    // Issued IDs by model (all when empty), from `since` on (all when invalid), in ID order.
    QVector<IssuedId> list(const QString &model, const QDateTime &since);

    // --- upgrades ---
    bool recordUpgrade(const UpgradeRecord &record);
    QVector<UpgradeRecord> upgrades(quint32 deviceId);

private:
    bool fail(const QSqlQuery &query);
    bool fail(const QString &text);
    bool begin();
    bool commit();
    void rollback();
    bool migrate();
    bool useWal();
    bool exec(const QString &sql);
    QSqlDatabase db() const;

    QString m_connection;
    QString m_url;
    QString m_error;
    bool m_open = false;
    bool m_postgres = false;
};
