"""A GEO column takes a GeoJSON geometry, and nothing else, from every
statement that writes it: INSERT (one row or several) and UPDATE, as a
parameter, as GeoJSON text, as ST_GeomFromGeoJSON, inside a transaction. A
stored geometry is what spatial conditions read (found from the mean of its
positions, with and without a spatial index), live, after a reopen and after
a COMPACT. A value that is no geometry (a number pair, a number, text that is
not GeoJSON, an object of another shape) is refused with the column's error
and changes nothing."""
import json

import pytest
import shapely.geometry

import tolvane

POINT = {"type": "Point", "coordinates": [5.32, 60.39]}
LINE = {"type": "LineString", "coordinates": [[10.0, 59.9], [10.75, 59.91]]}
SQUARE = {"type": "Polygon", "coordinates": [[[20, 40], [21, 40], [21, 41], [20, 41], [20, 40]]]}
HOLED = {"type": "Polygon", "coordinates": [
    [[-10, -10], [10, -10], [10, 10], [-10, 10], [-10, -10]],
    [[-2, -2], [2, -2], [2, 2], [-2, 2], [-2, -2]]]}
MULTI_POINT = {"type": "MultiPoint", "coordinates": [[-70.0, -33.4], [-70.1, -33.5]]}
MULTI_LINE = {"type": "MultiLineString", "coordinates": [[[30, 10], [30.5, 10]],
                                                         [[31, 10.5], [31, 11]]]}
MULTI_POLYGON = {"type": "MultiPolygon", "coordinates": [
    [[[100, 0], [101, 0], [101, 1], [100, 1], [100, 0]]],
    [[[102, 2], [103, 2], [103, 3], [102, 3], [102, 2]]]]}
GEOMETRIES = [POINT, LINE, SQUARE, HOLED, MULTI_POINT, MULTI_LINE, MULTI_POLYGON]

# Values that are no geometry, each refused by every statement.
NOT_GEOMETRIES = [
    [5.32, 60.39],
    "[5.32, 60.39]",
    '[[5.32, 60.39], [5.0, 60.0]]',
    5,
    60.39,
    "hello",
    "POINT(5.32 60.39)",
    {"lat": 60.39, "lon": 5.32},
    {"type": "Point"},
    {"type": "Point", "coordinates": []},
    {"type": "Point", "coordinates": [5.32]},
    {"type": "Point", "coordinates": ["5.32", "60.39"]},
    {"type": "Polygon", "coordinates": [[5, 60], [6, 60], [6, 61], [5, 60]]},
    {"type": "LineString", "coordinates": [[5, 60], "x"]},
    {"type": "MultiPolygon", "coordinates": []},
    {"type": "Circle", "coordinates": [5.32, 60.39]},
    {"type": "Feature", "geometry": POINT},
    {"type": "GeometryCollection", "geometries": [POINT]},
]

REFUSED = "invalid value: field 'geometry': expected Geo, got "


def positions(geom):
    """Every position of a geometry, in order (a ring's closing one included)."""
    c = geom["coordinates"]
    depth = {"Point": 0, "MultiPoint": 1, "LineString": 1, "MultiLineString": 2,
             "Polygon": 2, "MultiPolygon": 3}[geom["type"]]
    out = [c]
    for _ in range(depth):
        out = [p for part in out for p in part]
    return out


def mean_position(geom):
    ps = positions(geom)
    return sum(p[0] for p in ps) / len(ps), sum(p[1] for p in ps) / len(ps)


def spelled(v):
    """The value a statement stores for v: text that spells a JSON array or
    object is that structure."""
    if isinstance(v, str) and v.strip()[:1] in "[{":
        try:
            return json.loads(v)
        except ValueError:
            pass
    return v


def compact(v):
    return json.dumps(v, separators=(",", ":"), sort_keys=True)


def literal(v):
    """The value written into the statement: GeoJSON text for an object, a
    quoted string, a number or a number array as written."""
    if isinstance(v, (dict, str)):
        text = v if isinstance(v, str) else json.dumps(v)
        return "'%s'" % text.replace("'", "''")
    return json.dumps(v)


def param(v):
    """The value as a parameter: objects go as their JSON text (parameters
    take no dicts), numbers and number lists as they are."""
    return json.dumps(v) if isinstance(v, dict) else v


def ways(v):
    """(statement, params) pairs that write v to the geometry of row k of
    table shop (the row exists already for the UPDATEs)."""
    out = [
        ("INSERT INTO shop (_key, name, geometry) VALUES ($1, 'n', $2)", ["k", param(v)]),
        ("INSERT INTO shop (_key, name, geometry) VALUES ('k', 'n', %s)" % literal(v), None),
        ("INSERT INTO shop (_key, geometry) VALUES ('k', $1), ('other', NULL)", [param(v)]),
        ("UPDATE shop SET geometry = $1 WHERE _key = 'k'", [param(v)]),
        ("UPDATE shop SET geometry = %s, name = 'm' WHERE _key = 'k'" % literal(v), None),
    ]
    if isinstance(v, dict) and "coordinates" in v:
        g = "ST_GeomFromGeoJSON('%s')" % json.dumps(v)
        out.append(("INSERT INTO shop (_key, geometry) VALUES ('k', %s)" % g, None))
        out.append(("UPDATE shop SET geometry = %s WHERE _key = 'k'" % g, None))
    return out


def new_db(kind, tmp_path, indexed):
    db = tolvane.DB() if kind == "memory" else tolvane.DB(str(tmp_path))
    db.execute("CREATE TABLE shop (name TEXT, geometry GEO)")
    if indexed:
        db.execute("CREATE INDEX ON shop USING spatial (geometry)")
    # Row k starts with a geometry far from every value here.
    db.execute("INSERT INTO shop (_key, name, geometry) VALUES ('k', 'start', $1)",
               [json.dumps({"type": "Point", "coordinates": [-150.0, -80.0]})])
    return db


def found_near(db, geom):
    lon, lat = mean_position(geom)
    return sorted(json.loads(h.payload)["_key"] for h in db.query(
        "SELECT _key FROM shop WHERE ST_DWITHIN(geometry, POINT(%r %r), 1)" % (lon, lat)))


@pytest.mark.parametrize("indexed", [False, True])
@pytest.mark.parametrize("kind", ["memory", "directory"])
def test_geometries_are_taken_by_every_statement(tmp_path, kind, indexed):
    for gi, geom in enumerate(GEOMETRIES):
        # The oracle reads each geometry the same way.
        assert not shapely.geometry.shape(geom).is_empty
        path = tmp_path / str(gi)
        db = new_db(kind, path, indexed)
        start = db.get("shop/k")
        for sql, params in ways(geom):
            db.put("shop/k", start)
            assert db.execute(sql, params) >= 1, sql
            assert json.loads(db.get("shop/k"))["geometry"] == geom, sql
            assert found_near(db, geom) == ["k"], sql
        for step in ["reopen", "compact"] if kind == "directory" else []:
            if step == "compact":
                db.execute("COMPACT")
            db.close()
            db = tolvane.DB(str(path))
            assert json.loads(db.get("shop/k"))["geometry"] == geom, step
            assert found_near(db, geom) == ["k"], step
        db.close()


def test_geometry_text_in_a_transaction(make_db):
    db = make_db()
    db.execute("CREATE TABLE shop (name TEXT, geometry GEO)")
    db.execute("INSERT INTO shop (_key, name) VALUES ('k', 'n')")
    db.execute("BEGIN")
    db.execute("UPDATE shop SET geometry = $1 WHERE _key = 'k'", [json.dumps(SQUARE)])
    db.execute("INSERT INTO shop (_key, geometry) VALUES ('j', $1)", [json.dumps(POINT)])
    assert db.execute("COMMIT") == 2
    if make_db.directory:
        db = make_db()
    assert json.loads(db.get("shop/k"))["geometry"] == SQUARE
    assert found_near(db, SQUARE) == ["k"]
    assert found_near(db, POINT) == ["j"]
    # A refused value ends a COMMIT, the statements before it kept.
    db.execute("BEGIN")
    db.execute("UPDATE shop SET name = 'kept' WHERE _key = 'k'")
    db.execute("UPDATE shop SET geometry = [5.32, 60.39] WHERE _key = 'j'")
    with pytest.raises(OSError) as e:
        db.execute("COMMIT")
    assert str(e.value).startswith(REFUSED)
    if make_db.directory:
        db = make_db()
    assert json.loads(db.get("shop/k"))["name"] == "kept"
    assert json.loads(db.get("shop/j"))["geometry"] == POINT


@pytest.mark.parametrize("kind", ["memory", "directory"])
def test_values_that_are_no_geometry_are_refused(tmp_path, kind):
    db = new_db(kind, tmp_path, indexed=True)
    before = db.get("shop/k")
    for v in NOT_GEOMETRIES:
        for sql, params in ways(v):
            with pytest.raises(OSError) as e:
                db.execute(sql, params)
            assert str(e.value).startswith(REFUSED), (sql, str(e.value))
            assert db.get("shop/k") == before, sql
            assert db.get("shop/other") is None, sql
        # The message shows the value as the statement gave it, text that
        # spells JSON read as that structure.
        with pytest.raises(OSError) as e:
            db.execute("UPDATE shop SET geometry = %s WHERE _key = 'k'" % literal(v))
        assert str(e.value) == REFUSED + compact(spelled(v)), v
    # A null clears the column, as in every other type.
    assert db.execute("UPDATE shop SET geometry = NULL WHERE _key = 'k'") == 1
    assert json.loads(db.get("shop/k"))["geometry"] is None
    if kind == "directory":
        db.close()
        db = tolvane.DB(str(tmp_path))
        assert json.loads(db.get("shop/k"))["geometry"] is None
        assert db.node_count() == 1
    db.close()


def test_a_column_declared_geo_elsewhere_stays_plain():
    """Only the row's own table decides: rows of a table without the GEO
    column keep text as text and store a number array as a vector."""
    db = tolvane.DB()
    db.execute("CREATE TABLE shop (name TEXT, geometry GEO)")
    db.put("other/a", json.dumps({"_collection": "other", "name": "a"}))
    assert db.execute("UPDATE other SET geometry = $1", [json.dumps(POINT)]) == 1
    assert json.loads(db.get("other/a"))["geometry"] == json.dumps(POINT)
    assert db.execute("UPDATE other SET geometry = [1, 2]") == 1
    near = db.query("SELECT _key FROM other WHERE VECTOR_NEAR(geometry, [1, 2], 1)")
    assert [json.loads(h.payload)["_key"] for h in near] == ["a"]
