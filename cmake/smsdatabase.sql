-- The settings database that the build places next to the programs (smsdatabase.mdb):
-- table S_User with its one empty row, ID 1. cmake/smsdatabase.template.mdb is made from
-- this file with:  sqlite3 cmake/smsdatabase.template.mdb < cmake/smsdatabase.sql
CREATE TABLE S_User (
    ID       INTEGER PRIMARY KEY,
    username TEXT,
    pwd      TEXT,
    serverip TEXT,
    port     INTEGER,
    flg      INTEGER,
    com      TEXT,
    botelu   TEXT
);
INSERT INTO S_User (ID) VALUES (1);
