-- The roles of a line's stations and of its supervisor (see line.md), with the least rights
-- each needs. Run it as the owner of kvat's tables, in the line's database, once they exist.

-- A station: reads the pools and records, takes and settles numbers, adds pools and records.
-- It cannot delete or rewrite a record, redefine a pool or change the schema.
CREATE ROLE kvat_station NOLOGIN;
GRANT USAGE ON SCHEMA public TO kvat_station;
GRANT SELECT ON kvat_schema, boards, pools, numbers, number_events TO kvat_station;
GRANT INSERT ON boards, pools, numbers, number_events TO kvat_station;
GRANT UPDATE (next_seq, size) ON pools TO kvat_station;
GRANT UPDATE (state, chip_id, station, port, pid, board_id, updated_utc) ON numbers
    TO kvat_station;

-- The supervisor's kvat log: reading only.
CREATE ROLE kvat_reader NOLOGIN;
GRANT USAGE ON SCHEMA public TO kvat_reader;
GRANT SELECT ON kvat_schema, boards, pools, numbers, number_events TO kvat_reader;
