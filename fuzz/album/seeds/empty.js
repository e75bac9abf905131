var photos =
[ ]
