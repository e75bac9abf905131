var photos =
[
{ a : "1" ,
photo:"p\u00e9"}, {photo:"p"} ]
