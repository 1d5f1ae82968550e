"""python/tolvane.pyi against the built module: the same public names, the
same members per class, and for each member the signature the binding
declares (argument names and kinds, annotations, defaults, return type)."""
import ast
import inspect
import pathlib

import pytest

import tolvane

STUB = pathlib.Path(__file__).resolve().parents[1] / "python" / "tolvane.pyi"


def stub_tree():
    return ast.parse(STUB.read_text(), filename=str(STUB))


def stub_classes():
    return {n.name: n for n in stub_tree().body if isinstance(n, ast.ClassDef)}


def stub_members(cls_node):
    return {n.name: n for n in cls_node.body if isinstance(n, ast.FunctionDef)}


def bound_members(cls):
    """The members the binding defines on cls: its methods (which carry a
    declared signature) and its properties. Slots inherited from object or
    filled in by the extension machinery (__new__, a missing constructor)
    are not the binding's and have no signature to compare."""
    out = {}
    for name, value in vars(cls).items():
        if isinstance(value, property):
            out[name] = value.fget
        elif hasattr(value, "__nb_signature__"):
            out[name] = value
    return out


def declared_def(name, func):
    """The binding's declared signature of func as an ast.FunctionDef."""
    [(text, _doc, _defaults)] = func.__nb_signature__
    # A static method's signature carries its decorator on a line of its own.
    text = text.removeprefix("@staticmethod\n")
    assert text.startswith("def "), text
    # A property getter's signature has no name: "def (self) -> str".
    if text.startswith("def ("):
        text = "def " + name + text[4:]
    [node] = ast.parse(text + ": ...").body
    return node


def shape(node):
    return ast.dump(node.args), ast.dump(node.returns) if node.returns else None


def test_stub_names_match_the_module():
    tree = stub_tree()
    stub_public = set()
    for n in tree.body:
        if isinstance(n, (ast.ClassDef, ast.FunctionDef)):
            stub_public.add(n.name)
        elif isinstance(n, ast.Assign):
            stub_public.update(t.id for t in n.targets if isinstance(t, ast.Name))
    stub_public = {n for n in stub_public if not n.startswith("_")}
    module_public = {n for n in dir(tolvane) if not n.startswith("_")}
    assert stub_public == module_public


def test_stub_bases_match_the_module():
    for name, node in stub_classes().items():
        runtime_bases = [b.__name__ for b in getattr(tolvane, name).__bases__]
        stub_bases = [ast.unparse(b) for b in node.bases] or ["object"]
        assert stub_bases == runtime_bases, name


@pytest.mark.parametrize("cls_name", sorted(n for n in dir(tolvane) if inspect.isclass(
    getattr(tolvane, n)) and not issubclass(getattr(tolvane, n), BaseException)))
def test_stub_members_and_signatures_match_the_binding(cls_name):
    cls = getattr(tolvane, cls_name)
    stub = stub_members(stub_classes()[cls_name])
    bound = bound_members(cls)
    assert set(stub) == set(bound)
    for name, func in bound.items():
        node = stub[name]
        raw = vars(cls)[name]
        # nanobind binds a static method as a plain function, not a method.
        expected = (["property"] if isinstance(raw, property)
                    else ["staticmethod"] if type(raw).__name__ == "nb_func" else [])
        assert [ast.unparse(d) for d in node.decorator_list] == expected, name
        assert shape(node) == shape(declared_def(name, func)), name


def test_exception_classes_have_no_members_in_the_stub():
    # StorageError is a plain Exception subclass; anything declared on it in
    # the stub would not exist at run time.
    for name, node in stub_classes().items():
        if issubclass(getattr(tolvane, name), BaseException):
            assert [ast.unparse(b) for b in node.body] == ["..."], name
