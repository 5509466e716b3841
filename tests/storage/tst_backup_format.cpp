/*
 * Checks the byte format of backups: the password-based cipher and the ZIP container. The cipher
 * tests compare fixed vectors and sizes, then require the streaming classes to agree with the
 * whole-buffer functions. The ZIP tests build an archive in memory, save it to a temporary folder
 * with saveBytes and open it with BackupZipReader; several also read header fields straight from
 * the bytes or patch them to see what the reader accepts. A fixed value that stops matching here
 * means that backups written earlier may no longer be readable.
 */
#include "storage/backup_crypto.h"
#include "storage/backup_error.h"
#include "storage/backup_zip.h"

#include <QBuffer>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtEndian>
#include <QtTest/QtTest>

using namespace BackupCrypto;

namespace {

// Entries are handed to the writer in list order, repeated names included, so a test can see how
// the writer treats duplicates. The time stamp defaults to now and is passed only where a test
// checks it.
QByteArray writeArchive(const QList<QPair<QString, QByteArray>> &entries,
                        const QDateTime &modified = QDateTime::currentDateTime())
{
    BackupZipWriter writer(modified);
    for (const auto &[name, data] : entries)
        writer.addFile(name, data);
    return writer.finish();
}

// A failed open or a short write gives an empty path instead of a truncated archive, so a test
// does not go on with half the bytes.
QString saveBytes(const QTemporaryDir &dir, const QString &name, const QByteArray &bytes)
{
    const QString path = dir.filePath(name);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        return {};
    return path;
}

// Offsets of the central directory records of a small archive without a
// ZIP64 extension.
QList<qsizetype> centralRecords(const QByteArray &zip)
{
    // This is a plain search for the signature, so it suits only archives whose compressed data is
    // unlikely to contain the same four bytes. The explicit length 4 takes exactly the signature.
    QList<qsizetype> offsets;
    const QByteArray signature("PK\x01\x02", 4);
    for (qsizetype at = zip.indexOf(signature); at >= 0; at = zip.indexOf(signature, at + 4))
        offsets.append(at);
    return offsets;
}

// The same, found by walking the directory from the end record, which does
// not trip over signatures inside random entry data.
QList<qsizetype> walkCentralDirectory(const QByteArray &zip)
{
    // The end record is the last structure in the file, so the search runs from the back. The
    // archive must have one; the offsets below are read without a check.
    const qsizetype end = zip.lastIndexOf(QByteArray("PK\x05\x06", 4));
    // The count has 16 bits and the directory offset 32, so this walk fits archives that stay
    // below the ZIP64 limits.
    const quint16 count = qFromLittleEndian<quint16>(zip.constData() + end + 10);
    qsizetype at = qFromLittleEndian<quint32>(zip.constData() + end + 16);
    QList<qsizetype> offsets;
    for (int i = 0; i < count; ++i) {
        offsets.append(at);
        // A record is 46 fixed bytes followed by name, extra field and comment, whose lengths
        // stand at 28, 30 and 32. Leaving out one of them would put the next step in the middle of
        // a record.
        at += 46 + qFromLittleEndian<quint16>(zip.constData() + at + 28)
            + qFromLittleEndian<quint16>(zip.constData() + at + 30)
            + qFromLittleEndian<quint16>(zip.constData() + at + 32);
    }
    return offsets;
}

// The caller must make sure that four bytes exist at the offset. Writing through data() detaches a
// shared array first, so patching a copy leaves the original archive intact.
void patch32(QByteArray &bytes, qsizetype offset, quint32 value)
{
    qToLittleEndian(value, bytes.data() + offset);
}

// The bytes are drawn evenly from 0 to 255, which leaves DEFLATE nothing to shorten. The contents
// differ from run to run, so tests compare against the array they were given.
QByteArray randomBytes(qsizetype size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (char &c : bytes)
        c = static_cast<char>(QRandomGenerator::global()->bounded(256));
    return bytes;
}

// The running number keeps the lines similar but not equal, which makes the text highly
// compressible without being one repeated block. The final cut may split a UTF-8 character; that
// does no harm because the result is treated as bytes.
QByteArray textBytes(qsizetype size)
{
    QByteArray bytes;
    for (int i = 0; bytes.size() < size; ++i)
        bytes += "Line " + QByteArray::number(i) + ": 一段摘录的文字, a quoted passage.\n";
    bytes.truncate(size);
    return bytes;
}

// Feeds bytes to fn in slices of the given size (all at once for 0).
template<typename Fn> void inSlices(const QByteArray &bytes, qsizetype slice, Fn &&fn)
{
    // With slice 0, fn is called once even for empty input, whereas a positive slice and empty
    // input give no call at all.
    if (slice <= 0) {
        fn(QByteArrayView(bytes));
        return;
    }
    // The last piece is whatever remains: 17 bytes in slices of 16 arrive as 16 and then 1.
    for (qsizetype at = 0; at < bytes.size(); at += slice)
        fn(QByteArrayView(bytes).sliced(at, std::min(slice, bytes.size() - at)));
}

} // namespace

// The _data slots supply the rows for the slot of the same name. Tests that need files make their
// own QTemporaryDir, so they share no state and can run alone.
class TestBackupFormat : public QObject
{
    Q_OBJECT

private slots:
    void keyIsBareSha256OfUtf8()
    {
        // The key is the plain digest of the password text with nothing mixed in. The same
        // password therefore gives the same key on every device, which is what lets a backup be
        // opened elsewhere.
        QCOMPARE(deriveKey(QStringLiteral("secret")).bytes().toHex(),
                 QByteArray("2bb80d537b1da3e38bd30361aa855686bde0eacd7162fef6a25fe97bf527a25b"));
        // The empty text is a password too.
        QCOMPARE(deriveKey(QString()).bytes().toHex(),
                 QByteArray("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
    }

    // Written by an independent AES implementation, so the layout (IV first,
    // PKCS#7, Base64 of both) is the one other installs read.
    void decryptsKnownCiphertext()
    {
        const Key key = deriveKey(QStringLiteral("secret"));
        const auto text
            = decryptString(QStringLiteral("AAECAwQFBgcICQoLDA0OD4VLODS5qPwlOSYx6WoaavE="), key);
        QVERIFY(text);
        QCOMPARE(*text, QStringLiteral("备份 ok"));

        // Here the key is given as 32 raw bytes instead of being derived from a password, so this
        // vector tests the cipher apart from deriveKey.
        const Key nist(QByteArray::fromHex(
            "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4"));
        const QByteArray iv = QByteArray::fromHex("000102030405060708090a0b0c0d0e0f");
        const auto bytes = decryptBytes(
            iv
                + QByteArray::fromHex(
                    "af7982f678f498be053f0ec06bc547caf81dab9022f1009991cdf5a02a864a5d"),
            nist);
        QVERIFY(bytes);
        // The text fills one block exactly, so the ciphertext has a second block that is only
        // padding: 32 bytes after the IV for 16 bytes of text.
        QCOMPARE(*bytes, QByteArray("0123456789abcdef"));
    }

    void encryptedSizes_data()
    {
        QTest::addColumn<int>("plainSize");
        QTest::addColumn<int>("cipherSize");
        QTest::newRow("empty") << 0 << 32;
        QTest::newRow("one byte") << 1 << 32;
        QTest::newRow("one short of a block") << 15 << 32;
        QTest::newRow("whole block gets a padding block") << 16 << 48;
        QTest::newRow("just over") << 17 << 48;
        // The total is 16 bytes of IV, the text, and 1 to 16 bytes of padding. 100000 is a
        // multiple of 16, so a full padding block is added and the size is 100032.
        QTest::newRow("larger file") << 100000 << 100016 + 16 - 100000 % 16;
    }

    void encryptedSizes()
    {
        QFETCH(int, plainSize);
        QFETCH(int, cipherSize);
        const Key key = deriveKey(QStringLiteral("pw"));
        QByteArray plain(plainSize, Qt::Uninitialized);
        // The cast keeps the low byte of each product, which gives a fixed pattern that covers the
        // whole byte range in the larger rows.
        for (int i = 0; i < plainSize; ++i)
            plain[i] = static_cast<char>(i * 31);
        const QByteArray first = encryptBytes(plain, key);
        const QByteArray second = encryptBytes(plain, key);
        QCOMPARE(first.size(), cipherSize);
        QVERIFY(first.first(kIvSize) != second.first(kIvSize)); // fresh IV each time
        QVERIFY(first != second);
        // The fallback "x" cannot pass for the right answer: the only one-byte row holds a zero
        // byte.
        QCOMPARE(decryptBytes(first, key).value_or("x"), plain);
        QCOMPARE(decryptBytes(second, key).value_or("x"), plain);
    }

    void markerEncryptsTo44Base64Characters()
    {
        const Key key = deriveKey(QStringLiteral("pw"));
        // The marker is a character array, so sizeof counts the terminating zero and one is
        // subtracted.
        QCOMPARE(int(sizeof kPasswordMarker) - 1, 10);
        const QString check = encryptString(QLatin1String(kPasswordMarker), key);
        // Ten characters are padded to 16 bytes, the IV adds 16, and Base64 turns 32 bytes into 11
        // groups of four, which is 44 characters.
        QCOMPARE(check.size(), 44);
        QVERIFY(QRegularExpression(QStringLiteral("^[A-Za-z0-9+/]+=*$")).match(check).hasMatch());
        QCOMPARE(decryptString(check, key).value_or(QString()), QLatin1String(kPasswordMarker));
        // A wrong key nearly always breaks the padding; when it happens not
        // to, the text still differs from the marker.
        const auto wrong = decryptString(check, deriveKey(QStringLiteral("pW")));
        // Either outcome counts as a wrong password, so a caller has to compare the text with the
        // marker and not rely on the decryption failing.
        QVERIFY(!wrong || *wrong != QLatin1String(kPasswordMarker));
    }

    void refusesMalformedCiphertext_data()
    {
        QTest::addColumn<QString>("text");
        QTest::newRow("not base64") << QStringLiteral("!!!notbase64!!!");
        QTest::newRow("empty") << QString();
        QTest::newRow("shorter than an IV") << QString::fromLatin1(QByteArray(10, 'a').toBase64());
        // Even an empty text encrypts to an IV and one padding block, so 16 bytes alone are never
        // a complete message.
        QTest::newRow("IV only") << QString::fromLatin1(QByteArray(16, 'a').toBase64());
        // After the IV, 20 bytes remain, which is one block and four bytes over.
        QTest::newRow("partial block") << QString::fromLatin1(QByteArray(16 + 20, 'a').toBase64());
        QTest::newRow("plain JSON") << QStringLiteral("{\"version\":3}");
    }

    void refusesMalformedCiphertext()
    {
        QFETCH(QString, text);
        QVERIFY(!decryptString(text, deriveKey(QStringLiteral("pw"))));
    }

    void streamedCipherMatchesWholeCalls_data()
    {
        QTest::addColumn<qsizetype>("size");
        QTest::addColumn<qsizetype>("slice");
        QTest::newRow("empty") << qsizetype(0) << qsizetype(0);
        QTest::newRow("under a block, byte by byte") << qsizetype(15) << qsizetype(1);
        QTest::newRow("one block in odd slices") << qsizetype(16) << qsizetype(5);
        QTest::newRow("a block and a byte") << qsizetype(17) << qsizetype(16);
        // 4099 is 256 blocks and 3 bytes, so the slice borders wander through the blocks and the
        // classes have to carry partial blocks from call to call.
        QTest::newRow("large in odd slices") << qsizetype(300001) << qsizetype(4099);
    }

    void streamedCipherMatchesWholeCalls()
    {
        QFETCH(qsizetype, size);
        QFETCH(qsizetype, slice);
        const Key key = deriveKey(QStringLiteral("pw"));
        const QByteArray plain = randomBytes(size);

        Encryptor encryptor(key);
        QByteArray encrypted;
        // One update may give back fewer or more bytes than it took in, so the pieces are simply
        // joined. Only finish can add the padding, and without it the last block is missing.
        inSlices(plain, slice, [&](QByteArrayView part) { encrypted += encryptor.update(part); });
        encrypted += encryptor.finish();
        // The size is known before encrypting because the padding depends only on the length. For
        // 300001 bytes it is 16 + 300016 = 300032.
        QCOMPARE(quint64(encrypted.size()), Encryptor::encryptedSize(quint64(size)));
        // The IV is new for every Encryptor, so the output cannot be compared with encryptBytes
        // byte for byte. Decrypting it with the whole-buffer function shows that the formats
        // agree.
        QCOMPARE(decryptBytes(encrypted, key).value_or("<failed>"), plain);

        Decryptor decryptor(key);
        QByteArray decrypted;
        inSlices(encrypted, slice, [&](QByteArrayView part) {
            // A failed update adds a visible text to the result, which makes the comparison below
            // fail.
            decrypted += decryptor.update(part).value_or("<failed>");
        });
        decrypted += decryptor.finish().value_or("<failed>");
        QCOMPARE(decrypted, plain);

        // Cut short, the stream fails by its end. Under another key it never
        // gives the text back; its padding may still look right by chance
        // (about one time in 256), so failing is not required there.
        for (const auto &[data, withKey, mustFail] :
             {std::tuple {encrypted.chopped(1), key, true},
              std::tuple {encrypted, deriveKey("other"), false}}) {
            Decryptor broken(withKey);
            bool failed = false;
            QByteArray output;
            inSlices(data, slice, [&](QByteArrayView part) {
                const auto piece = broken.update(part);
                // A failure may show up in any update or only in finish, so the results are
                // gathered over the whole stream. Code that uses Decryptor must not trust the
                // output before finish has succeeded.
                failed |= !piece;
                output += piece.value_or(QByteArray());
            });
            const auto tail = broken.finish();
            failed |= !tail;
            output += tail.value_or(QByteArray());
            if (mustFail)
                QVERIFY(failed);
            else
                QVERIFY(failed || output != plain);
        }

        Base64Encoder base64;
        QByteArray text;
        // Base64 works in groups of three bytes, so the encoder has to hold back the one or two
        // left over from a slice. Encoding each slice alone would put padding characters in the
        // middle of the text.
        inSlices(encrypted, slice, [&](QByteArrayView part) { text += base64.update(part); });
        text += base64.finish();
        QCOMPARE(text, encrypted.toBase64());
    }

    void streamedEntriesReadBackWhole_data()
    {
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<qsizetype>("slice");
        QTest::addColumn<bool>("compressible");
        QTest::newRow("empty") << QByteArray() << qsizetype(0) << true;
        QTest::newRow("short text") << QByteArray("{}") << qsizetype(0) << true;
        QTest::newRow("text in small slices") << textBytes(3 << 20) << qsizetype(777) << true;
        // Random data must still come back intact and must hardly grow. The next row repeats this
        // with so little data, fed one byte at a time, that the entry ends early.
        QTest::newRow("random in large slices")
            << randomBytes(3 << 20) << qsizetype(1 << 20) << false;
        QTest::newRow("random, shorter than the probe")
            << randomBytes(5000) << qsizetype(1) << false;
    }

    void streamedEntriesReadBackWhole()
    {
        QFETCH(QByteArray, data);
        QFETCH(qsizetype, slice);
        QFETCH(bool, compressible);
        QTemporaryDir dir;
        QBuffer buffer;
        QVERIFY(buffer.open(QIODevice::ReadWrite));
        BackupZipStreamWriter zip(buffer, QDateTime::currentDateTime());
        zip.beginEntry(QStringLiteral("data.json"));
        zip.write("[1]");
        zip.endEntry();
        // This entry is announced with its size while data.json above is not, so both ways of
        // beginning an entry are covered.
        zip.beginEntry(QStringLiteral("files/书.epub"), quint64(data.size()));
        inSlices(data, slice, [&](QByteArrayView part) { zip.write(part); });
        zip.endEntry();
        // A name that is already in the archive is refused. The writer has to stay usable after
        // that, since finish and the count of two entries follow.
        QVERIFY_THROWS_EXCEPTION(BackupError, zip.beginEntry(QStringLiteral("data.json")));
        zip.finish();
        QCOMPARE(zip.entryCount(), 2);

        // The reader checks every local header against the central directory.
        BackupZipReader reader(saveBytes(dir, QStringLiteral("s.vbk"), buffer.data()));
        const auto entry = *reader.find(QStringLiteral("files/书.epub"));
        QCOMPARE(entry.declaredSize, quint64(data.size()));
        QCOMPARE(reader.read(entry, 16 << 20), data);
        QCOMPARE(reader.read(*reader.find(QStringLiteral("data.json")), 100), QByteArray("[1]"));

        const QByteArray zipBytes = buffer.data();
        // Index 1 is the second entry. The walk is used here because random data might contain the
        // signature that centralRecords looks for.
        const qsizetype central = walkCentralDirectory(zipBytes).at(1);
        // Method 8 is DEFLATE. It is expected for random data too, so data that does not shrink
        // has to travel in stored blocks inside the DEFLATE stream.
        QCOMPARE(qFromLittleEndian<quint16>(zipBytes.constData() + central + 10), quint16(8));
        const quint32 compressed = qFromLittleEndian<quint32>(zipBytes.constData() + central + 20);
        if (compressible && data.size() > 1000)
            QVERIFY(compressed < data.size() / 4);
        else if (!compressible) // stored blocks: a few bytes per 64 KiB
            QVERIFY(compressed <= data.size() + data.size() / 1000 + 64);
    }

    void base64TextShrinksByItsAlphabet()
    {
        QTemporaryDir dir;
        // Base64 of random bytes has no repeated passages to refer back to, so whatever is saved
        // must come from shorter codes for its 64 characters.
        const QByteArray text = randomBytes(1 << 20).toBase64();
        QBuffer buffer;
        QVERIFY(buffer.open(QIODevice::ReadWrite));
        BackupZipStreamWriter zip(buffer, QDateTime::currentDateTime());
        zip.beginEntry(QStringLiteral("data.json"), 0, BackupZipStreamWriter::Content::Base64Text);
        inSlices(text, 100000, [&](QByteArrayView part) { zip.write(part); });
        zip.endEntry();
        zip.finish();
        BackupZipReader reader(saveBytes(dir, QStringLiteral("b.vbk"), buffer.data()));
        QCOMPARE(reader.read(reader.entries().first(), 4 << 20), text);
        // Each character carries 6 bits in an 8-bit byte, so about three quarters is the best
        // possible. The limit of four fifths leaves room for code tables and headers: 1398104
        // characters must fit in fewer than 1118483 bytes.
        QVERIFY(buffer.data().size() < text.size() * 4 / 5);
    }

    void manyEntriesGetZip64EndRecords()
    {
        QTemporaryDir dir;
        QBuffer buffer;
        QVERIFY(buffer.open(QIODevice::ReadWrite));
        BackupZipStreamWriter zip(buffer, QDateTime::currentDateTime());
        constexpr int count = 70000; // past the 16-bit count of the classic record
        for (int i = 0; i < count; ++i) {
            zip.beginEntry(QStringLiteral("files/%1.txt").arg(i));
            zip.write(QByteArray::number(i));
            zip.endEntry();
        }
        zip.finish();
        // This is the signature of the ZIP64 end record, which holds the full entry count.
        QVERIFY(buffer.data().contains(QByteArray("PK\x06\x06", 4)));
        BackupZipReader reader(saveBytes(dir, QStringLiteral("many.vbk"), buffer.data()));
        // A count cut to 16 bits would come out as 70000 - 65536 = 4464, so the comparison also
        // shows that the reader takes the number from the ZIP64 record.
        QCOMPARE(reader.entries().size(), count);
        // The last entry is reached only if the directory has been followed to its end; its
        // contents must be 69999.
        QCOMPARE(reader.read(reader.entries().last(), 100), QByteArray::number(count - 1));
    }

    void zipKeepsOrderNamesAndReplacesInPlace()
    {
        QTemporaryDir dir;
        // The seconds are even because a ZIP time stamp counts in steps of two; an odd value would
        // not survive the round trip.
        const QDateTime modified(QDate(2026, 3, 4), QTime(5, 6, 8));
        const QByteArray zip = writeArchive({{QStringLiteral("data.json"), "{}"},
                                             {QStringLiteral("check.bin"), "c"},
                                             {QStringLiteral("files/封面.png"), "first"},
                                             {QStringLiteral("files/b.txt"), "bee"},
                                             {QStringLiteral("files/封面.png"), "second"}},
                                            modified);
        QVERIFY(zip.startsWith("PK\x03\x04"));
        const QString path = saveBytes(dir, QStringLiteral("a.vbk"), zip);
        BackupZipReader reader(path);
        QStringList names;
        for (const auto &entry : reader.entries())
            names << entry.name;
        // Five files were added but four entries remain. The repeated name keeps its first
        // position, before files/b.txt, and takes the later contents.
        QCOMPARE(names,
                 (QStringList {QStringLiteral("data.json"), QStringLiteral("check.bin"),
                               QStringLiteral("files/封面.png"), QStringLiteral("files/b.txt")}));
        QCOMPARE(reader.read(*reader.find(QStringLiteral("files/封面.png")), 1024),
                 QByteArray("second"));
        QCOMPARE(reader.find(QStringLiteral("files/b.txt"))->declaredSize, 3u);
        QVERIFY(!reader.find(QStringLiteral("missing")));

        // Every central record: DEFLATE, modification time, UTF-8 flag on the
        // non-ASCII name.
        const QList<qsizetype> records = centralRecords(zip);
        QCOMPARE(records.size(), 4);
        for (qsizetype at : records) {
            QCOMPARE(qFromLittleEndian<quint16>(zip.constData() + at + 10), quint16(8));
            const quint16 dosTime = qFromLittleEndian<quint16>(zip.constData() + at + 12);
            const quint16 dosDate = qFromLittleEndian<quint16>(zip.constData() + at + 14);
            // Hours, minutes and half seconds are packed into 16 bits: 5:06:08 gives 10240 + 192 +
            // 4 = 10436.
            QCOMPARE(dosTime, quint16((5 << 11) | (6 << 5) | (8 / 2)));
            // Years count from 1980, so 4 March 2026 gives 23552 + 96 + 4 = 23652.
            QCOMPARE(dosDate, quint16(((2026 - 1980) << 9) | (3 << 5) | 4));
        }
        for (qsizetype at : records) {
            // The flag is required on every record, including the ones with plain ASCII names. The
            // field at 42 leads to the local header, which must carry the same flag because
            // readers may look at either one.
            QVERIFY(qFromLittleEndian<quint16>(zip.constData() + at + 8) & 0x0800);
            const quint32 local = qFromLittleEndian<quint32>(zip.constData() + at + 42);
            QVERIFY(qFromLittleEndian<quint16>(zip.constData() + local + 6) & 0x0800);
        }
    }

    void refusesOversizedEntries()
    {
        QTemporaryDir dir;
        const QByteArray big(200000, 'z'); // compresses to a few hundred bytes
        const QByteArray zip = writeArchive({{QStringLiteral("files/bomb.bin"), big}});

        BackupZipReader honest(saveBytes(dir, QStringLiteral("honest.vbk"), zip));
        const auto entry = *honest.find(QStringLiteral("files/bomb.bin"));
        // The cap is inclusive: an entry of exactly the allowed size is still read.
        QCOMPARE(honest.read(entry, big.size()), big);
        try {
            honest.read(entry, 1000);
            QFAIL("the declared size should have been refused");
        } catch (const BackupError &error) {
            // The message has to name the entry, so that a user can tell which file in the backup
            // was refused.
            QVERIFY2(error.message().contains(QStringLiteral("files/bomb.bin")), error.what());
        }

        // The same entry claiming a tiny size must not slip past the cap.
        QByteArray lying = zip;
        // The archive has one entry, so its local header starts at byte 0 and the uncompressed
        // size is at 22. Both headers are patched to the same value because the reader compares
        // them.
        patch32(lying, 22, 10); // local header
        patch32(lying, centralRecords(lying).first() + 24, 10);
        BackupZipReader liar(saveBytes(dir, QStringLiteral("liar.vbk"), lying));
        const auto lyingEntry = *liar.find(QStringLiteral("files/bomb.bin"));
        QCOMPARE(lyingEntry.declaredSize, 10u);
        // The claim of 10 bytes is under the cap of 1000, so only counting the bytes that really
        // come out can stop this one.
        QVERIFY_THROWS_EXCEPTION(BackupError, liar.read(lyingEntry, 1000));
        // Under the cap, a wrong declared size does not lose data.
        QCOMPARE(liar.read(lyingEntry, big.size()), big);

        // A claim of almost 4 GiB is refused before anything is inflated.
        QByteArray claiming = zip;
        // The value stays just below 0xFFFFFFFF, which in a ZIP header means that the real size is
        // in a ZIP64 field.
        patch32(claiming, 22, 0xFFFFFFF0u);
        patch32(claiming, centralRecords(claiming).first() + 24, 0xFFFFFFF0u);
        BackupZipReader claimer(saveBytes(dir, QStringLiteral("claim.vbk"), claiming));
        // The cap of 2 GiB lies below the claimed size. It is written with 1ULL because shifting a
        // plain int by 31 would not give this positive value.
        QVERIFY_THROWS_EXCEPTION(
            BackupError, claimer.read(*claimer.find(QStringLiteral("files/bomb.bin")), 1ULL << 31));
    }

    void refusesDamagedArchives()
    {
        QTemporaryDir dir;
        QByteArray payload;
        // The varied digits keep the compressed data long enough to cut in half and to damage in
        // the middle.
        for (int i = 0; i < 5000; ++i)
            payload += QByteArray::number(i * 7919);
        const QByteArray zip = writeArchive({{QStringLiteral("data.json"), payload}});

        QVERIFY_THROWS_EXCEPTION(BackupError,
                                 BackupZipReader(dir.filePath(QStringLiteral("none.vbk"))));
        QVERIFY_THROWS_EXCEPTION(
            BackupError, BackupZipReader(saveBytes(dir, QStringLiteral("text.vbk"), "not a zip")));
        // The first half of the archive has lost the central directory and the end record, which
        // stand at the back.
        QVERIFY_THROWS_EXCEPTION(
            BackupError,
            BackupZipReader(saveBytes(dir, QStringLiteral("cut.vbk"), zip.first(zip.size() / 2))));

        // Flipped bytes inside the compressed data: the archive opens, the
        // entry does not read.
        QByteArray flipped = zip;
        // The local header takes 30 bytes and the name data.json nine more, so the range from 60
        // to 89 starts well behind both. XOR with a nonzero value changes every byte it touches.
        for (qsizetype i = 60; i < 90; ++i)
            flipped[i] = static_cast<char>(flipped[i] ^ 0x5a);
        bool refused = false;
        try {
            BackupZipReader reader(saveBytes(dir, QStringLiteral("flipped.vbk"), flipped));
            reader.read(*reader.find(QStringLiteral("data.json")), 1 << 20);
        } catch (const BackupError &) {
            refused = true;
        }
        // The try block covers opening as well as reading, so the test asks only that damaged data
        // is not handed out as if it were good.
        QVERIFY(refused);
    }
};

// As no test needs a window, a core application is enough. The include below brings in the
// meta-object code for the class defined in this source file.
QTEST_GUILESS_MAIN(TestBackupFormat)
#include "tst_backup_format.moc"
